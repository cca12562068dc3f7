// Waits raced against timers and against each other on a multi-threaded io_context, each
// coroutine on its own strand: nothing may be lost, duplicated or remembered wrongly.

#include "lib/async/channel.hpp"
#include "lib/async/mutex.hpp"
#include "lib/async/notify.hpp"
#include "lib/async/semaphore.hpp"
#include "run.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::lib {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Each test repeats its scenario this many times, each round with a fresh io_context and seeds
// that depend on the round, so that different interleavings get tried.
constexpr int rounds = 8;
// This is both the concurrency hint of each io_context and the number of threads that finish runs
// it on. With several threads, only the strands keep each coroutine's own steps serial.
constexpr int threads = 4;

// Coroutines each on a strand of their own; counts those that have not finished.
class Group {
public:
  explicit Group(asio::io_context& ioc) : ioc_(ioc) {}

  // running_ is raised before co_spawn, so the coroutine is counted before it can finish. The
  // completion handler lowers the count again whether the body returned or threw.
  void spawn(std::function<asio::awaitable<void>()> body) {
    ++running_;
    asio::co_spawn(asio::make_strand(ioc_), std::move(body), [this](std::exception_ptr error) {
      // A thrown std::exception is rethrown only to read its message. The message is stored under
      // mutex_ because completion handlers of different strands may run on different threads at
      // once.
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          std::lock_guard lock(mutex_);
          errors_.push_back(e.what());
        }
      }
      // The decrement comes after the error is stored, so a coroutine counts as running until its
      // error, if any, is in errors_.
      --running_;
    });
  }

  // finish reads this after every worker thread has returned. A nonzero value means some
  // coroutines were still suspended when run_until reached its deadline.
  int running() const { return running_; }
  // Returns a copy taken under the lock, so the caller can compare it without holding mutex_.
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

private:
  asio::io_context& ioc_;
  // Atomic because spawn and the completion handlers of different strands change it from different
  // threads.
  std::atomic<int> running_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

// The timer takes the calling coroutine's executor, its strand, so the wait completes there. In
// the races below it is the other side of ||, and when the other side wins the timer wait is
// cancelled.
asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Returns a value uniform over [0, max_us] inclusive; with the default of 40 it is one of 41
// values from 0 to 40 µs. A round's delays follow from its seed, even if thread scheduling does
// not.
std::chrono::microseconds jitter(std::mt19937& rng, int max_us = 40) {
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(rng));
}

// Blocks until every thread leaves ioc, either because the work ran out or because run_threads
// reached its deadline. A hang therefore shows up as a running count above zero rather than a
// stuck test.
void finish(asio::io_context& ioc, Group& group) {
  test::run_threads(ioc, threads);
  EXPECT_EQ(group.running(), 0) << "coroutines still waiting at the deadline";
  EXPECT_EQ(group.errors(), std::vector<std::string>{});
}

TEST(AsyncRace, RecvAgainstTimerLosesAndDuplicatesNothing) {
  // A channel capacity of 2 against 300 items per producer keeps the queue full most of the time,
  // so recv often has an item ready just as its timer fires.
  constexpr int producers = 2, items = 300;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    asio::io_context ioc(threads);
    Group group(ioc);
    auto [tx, rx] = make_channel<int>(2);
    std::vector<std::vector<int>> got(producers);
    // Each producer gets its own copy of tx and encodes its index in each value. For example,
    // producer 1's item 7 is sent as 1*300+7 = 307.
    for (int p = 0; p < producers; ++p)
      group.spawn([sender = tx, p]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < items; ++i)
          EXPECT_TRUE(co_await sender.send(p * items + i));
      });
    // Drops the last sender held outside the producers. Once both producer copies are destroyed,
    // recv yields an empty optional and the consumer returns.
    tx = Sender<int>();
    // got is touched only by this coroutine, so its strand alone orders every access.
    group.spawn([&, rng = std::mt19937(round)]() mutable -> asio::awaitable<void> {
      // The loop is capped at 30000 steps, far more than 600 items plus timer wins need. A channel
      // that never closes therefore ends in the failure below rather than in a wait until the
      // deadline.
      for (int step = 0; step < 100 * items; ++step) {
        auto raced = co_await (rx.recv() || sleep_for(jitter(rng)));
        // Index 1 means the timer won and recv was cancelled. The checks below require that such a
        // recv took no item; a taken item would be missing from got.
        if (raced.index() == 1)
          continue;
        auto item = std::get<0>(raced);
        if (!item)
          co_return;
        // Decodes the value, so 307 goes to got[1] as item 7. The per-index check below requires
        // each producer's items to arrive in send order.
        got[*item / items].push_back(*item % items);
      }
      ADD_FAILURE() << "consumer gave up";
    });
    finish(ioc, group);
    for (int p = 0; p < producers; ++p) {
      // ASSERT ends the round at the first mismatch instead of printing hundreds of follow-on
      // failures.
      ASSERT_EQ(got[p].size(), std::size_t{items}) << "producer " << p;
      for (int i = 0; i < items; ++i)
        ASSERT_EQ(got[p][i], i) << "producer " << p;
    }
  }
}

TEST(AsyncRace, SendAgainstTimerQueuesExactlyWhatItReports) {
  constexpr int items = 400;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    asio::io_context ioc(threads);
    Group group(ioc);
    auto [tx, rx] = make_channel<int>(2);
    std::vector<int> sent, got;
    // Set whenever a send did not report success, whether because the timer won or because send
    // returned false. The consumer holds off until it is set.
    std::atomic<bool> lost = false;
    group.spawn(
        [&, sender = std::move(tx), rng = std::mt19937(round)]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < items; ++i) {
            auto raced = co_await (sender.send(i) || sleep_for(jitter(rng)));
            // Only a send that won its race and returned true counts as queued. The test then
            // requires exactly these values to reach the receiver, in order, so a cancelled send
            // must not have enqueued its value.
            if (raced.index() == 0 && std::get<0>(raced))
              sent.push_back(i);
            else
              lost = true;
          }
        });
    // The consumer is seeded apart from the sender so that their delay sequences differ.
    group.spawn([&, rng = std::mt19937(1000 + round)]() mutable -> asio::awaitable<void> {
      // Nothing is received until a send has lost to its timer on the full queue, so every
      // round shows a lost race, whatever the timing.
      while (!lost)
        co_await sleep_for(1ms);
      // recv returns empty once the sender, owned by the first coroutine, is destroyed at the end
      // of that coroutine.
      while (auto item = co_await rx.recv()) {
        got.push_back(*item);
        co_await sleep_for(jitter(rng, 20));
      }
    });
    finish(ioc, group);
    // sent and got are read only after finish has joined every worker thread.
    EXPECT_EQ(got, sent);
    // At least one send must have lost, which the consumer's initial wait on lost ensures.
    EXPECT_LT(sent.size(), std::size_t{items});
  }
}

TEST(AsyncRace, RecvAgainstRecvTakesFromOneChannelOnly) {
  constexpr int items = 300;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    asio::io_context ioc(threads);
    Group group(ioc);
    auto [tx_a, rx_a] = make_channel<int>(2);
    auto [tx_b, rx_b] = make_channel<int>(2);
    // Each sender is moved into its producer, so each channel closes when its producer finishes.
    // Here the send results are ignored.
    for (auto* tx : {&tx_a, &tx_b})
      group.spawn([sender = std::move(*tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < items; ++i)
          co_await sender.send(i);
      });
    std::vector<int> got_a, got_b;
    group.spawn([&]() -> asio::awaitable<void> {
      bool a_open = true, b_open = true;
      while (a_open && b_open) {
        // When one recv wins, the other is cancelled. If a cancelled recv still consumed an item,
        // that item would be missing from got_a or got_b.
        auto raced = co_await (rx_a.recv() || rx_b.recv());
        auto& item = raced.index() == 0 ? std::get<0>(raced) : std::get<1>(raced);
        // Once either channel reports closed, the race loop stops, and the two loops below drain
        // whatever is left of each channel separately.
        if (!item)
          (raced.index() == 0 ? a_open : b_open) = false;
        else
          (raced.index() == 0 ? got_a : got_b).push_back(*item);
      }
      while (a_open)
        if (auto item = co_await rx_a.recv())
          got_a.push_back(*item);
        else
          a_open = false;
      while (b_open)
        if (auto item = co_await rx_b.recv())
          got_b.push_back(*item);
        else
          b_open = false;
    });
    finish(ioc, group);
    std::vector<int> want(items);
    for (int i = 0; i < items; ++i)
      want[i] = i;
    // Each producer sends 0 to 299, so each list must be exactly that sequence, with nothing
    // dropped or repeated.
    EXPECT_EQ(got_a, want);
    EXPECT_EQ(got_b, want);
  }
}

TEST(AsyncRace, WakeOneSurvivesCancelledWaiters) {
  constexpr int waiters = 4, wakes = 100;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    asio::io_context ioc(threads);
    Group group(ioc);
    Notify notify;
    // Counts the waits that won against their timer; the producer compares it with the number of
    // notify_one calls made so far.
    std::atomic<int> delivered{0};
    std::atomic<bool> stop{false};
    for (int w = 0; w < waiters; ++w)
      group.spawn([&, rng = std::mt19937(round * 10 + w)]() mutable -> asio::awaitable<void> {
        // A fresh waiter is made each iteration. When the timer wins, that waiter's wait is
        // cancelled, and the test requires that this does not swallow a pending wake-one.
        while (!stop) {
          auto waiter = notify.waiter();
          auto raced = co_await (waiter.wait() || sleep_for(jitter(rng, 150)));
          if (raced.index() == 0)
            ++delivered;
        }
      });
    // One wake-one in flight at a time: a lost one stalls the count, a doubled one overshoots.
    std::thread producer([&] {
      // The producer runs on a plain thread outside the io_context, so notify_one is called
      // concurrently with the strands.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      for (int i = 1; i <= wakes && std::chrono::steady_clock::now() < deadline; ++i) {
        notify.notify_one();
        // Wake i+1 is sent only after wake i has been delivered, so delivered must equal i
        // exactly. A lower count means a wake was lost among cancelled waits; a higher one means a
        // wake was counted twice.
        while (delivered < i && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        if (delivered != i) {
          ADD_FAILURE() << "after wake-one " << i << " deliveries are " << delivered;
          break;
        }
      }
      // stop ends the waiters' loops. Each waiter exits after its current race, at the latest when
      // its timer fires within 150 µs.
      stop = true;
    });
    finish(ioc, group);
    // Joined after finish; the producer's own 20 s deadline is shorter than run_threads' default
    // limit of 30 s.
    producer.join();
    EXPECT_EQ(delivered, wakes);
  }
}

TEST(AsyncRace, WakeAllIsNeverRemembered) {
  constexpr int waiters = 4;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    asio::io_context ioc(threads);
    Group group(ioc);
    Notify notify;
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    for (int w = 0; w < waiters; ++w)
      group.spawn([&, rng = std::mt19937(round * 10 + w)]() mutable -> asio::awaitable<void> {
        while (!stop) {
          auto waiter = notify.waiter();
          // Timers of at most 30 µs keep the waiters constantly registering and cancelling while
          // the notify_waiters calls arrive.
          auto raced = co_await (waiter.wait() || sleep_for(jitter(rng, 30)));
          if (raced.index() == 0)
            ++woken;
        }
      });
    std::thread producer([&] {
      // On a loaded machine the waiters may not run during the first 500: go on (bounded)
      // until one was woken.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // At least 500 broadcasts are sent. After that the loop continues only while no waiter has
      // been woken and give_up has not passed.
      for (int i = 0; i < 500 || (woken == 0 && std::chrono::steady_clock::now() < give_up); ++i) {
        notify.notify_waiters();
        // Sleeps from 0 to 19 µs, cycling with i, to vary the gap between broadcasts.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 20));
      }
      stop = true;
    });
    finish(ioc, group);
    producer.join();
    EXPECT_GT(woken, 0);

    // Nothing of the storm is left over: a fresh wait is not woken, and one wake-one
    // still wakes exactly one fresh wait.
    asio::io_context check;
    // A separate single-threaded io_context, run after the pool has stopped, checks notify's state
    // with no other activity.
    bool checked = false;
    asio::co_spawn(
        check,
        [&]() -> asio::awaitable<void> {
          auto fresh = notify.waiter();
          // Index 1 means the 10 ms timer won, so no broadcast from the storm was stored for a
          // waiter created afterwards.
          auto raced = co_await (fresh.wait() || sleep_for(10ms));
          EXPECT_EQ(raced.index(), 1u);
          // This notify_one is issued before first and second exist. The checks below require that
          // the first of the two waits consumes it and the second times out, so the wake is kept
          // for one wait only.
          notify.notify_one();
          auto first = notify.waiter();
          auto second = notify.waiter();
          EXPECT_EQ((co_await (first.wait() || sleep_for(10ms))).index(), 0u);
          EXPECT_EQ((co_await (second.wait() || sleep_for(10ms))).index(), 1u);
          checked = true;
        },
        asio::detached);
    // run_for bounds the check to 5 s; checked stays false if the coroutine did not reach its end.
    check.run_for(5s);
    EXPECT_TRUE(checked);
  }
}

TEST(AsyncRace, AcquireAgainstTimerReturnsEveryPermit) {
  constexpr int tasks = 8, attempts = 150;
  // A capacity of 3 against 8 tasks keeps most acquires contended, so many of them lose to their
  // timer.
  constexpr std::uint64_t capacity = 3;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    asio::io_context ioc(threads);
    Group group(ioc);
    auto semaphore = Semaphore::create(capacity);
    AsyncMutex mutex;
    // holders counts the tasks inside the permit section, and max_holders records its peak, which
    // must never exceed capacity.
    std::atomic<std::uint64_t> holders{0}, max_holders{0}, lock_holders{0};
    std::atomic<int> acquired{0}, timed_out{0};
    for (int t = 0; t < tasks; ++t)
      group.spawn([&, rng = std::mt19937(round * 100 + t)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < attempts; ++i) {
          auto raced = co_await (semaphore->acquire() || sleep_for(jitter(rng, 20)));
          if (raced.index() == 1) {
            ++timed_out;
            continue;
          }
          ++acquired;
          // Moving the Permit out of the variant gives this task ownership. The permit is released
          // when permit goes out of scope at the end of the iteration, after --holders.
          Permit permit = std::move(std::get<0>(raced));
          const auto now = ++holders;
          // A CAS loop raises max_holders to now. On failure compare_exchange_weak reloads seen,
          // so the loop ends once the stored peak is at least now.
          for (auto seen = max_holders.load(); now > seen;)
            max_holders.compare_exchange_weak(seen, now);
          // A lock that loses its race must leave the mutex free, which the try_lock after finish
          // confirms.
          auto locked = co_await (mutex.lock() || sleep_for(jitter(rng, 10)));
          if (locked.index() == 0) {
            // lock_holders above 1 would mean two tasks held the mutex at once.
            EXPECT_EQ(++lock_holders, 1u);
            co_await sleep_for(jitter(rng, 5));
            --lock_holders;
          }
          co_await sleep_for(jitter(rng, 10));
          --holders;
        }
      });
    finish(ioc, group);
    EXPECT_LE(max_holders, capacity);
    EXPECT_GT(acquired, 0);
    EXPECT_GT(timed_out, 0);
    // Every permit, including any touched by a cancelled acquire, must be back once all tasks have
    // ended.
    EXPECT_EQ(semaphore->available(), capacity);
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
}

} // namespace
} // namespace ostrel::lib
