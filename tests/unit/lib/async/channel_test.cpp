/*
 * Tests the bounded channel from make_channel, whose Sender and Receiver handles share one queue
 * of fixed capacity. Each test runs its coroutines on one thread through run_single, uses pause
 * timers to order events, and uses && to run coroutines together or || to race one against a
 * timer. The tests cover capacity and waiting sends, ending from either side, order as the queue's
 * storage wraps, interrupts and wakes, cancelled waits, ready, and where try_send_here runs a
 * waiting receiver.
 */
#include "lib/async/channel.hpp"
#include "single.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::lib {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using test::pause;
using test::run_single;

TEST(Channel, CapacityBoundsQueueAndSendWaitsForRoom) {
  // Capacity 2: the third try_send returns Full and leaves its argument as it was.
  auto [tx, rx] = make_channel<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tx.try_send(a), TrySend::Sent);
  EXPECT_EQ(tx.try_send(b), TrySend::Sent);
  EXPECT_EQ(tx.try_send(c), TrySend::Full);
  EXPECT_EQ(c, 3); // untouched when not sent

  std::vector<std::string> events;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    auto sending = [&]() -> asio::awaitable<void> {
      events.push_back("send 3 start");
      EXPECT_TRUE(co_await tx.send(3));
      events.push_back("send 3 done");
    };
    auto receiving = [&]() -> asio::awaitable<void> {
      co_await pause(20ms);
      events.push_back("recv " + std::to_string(*co_await rx.recv()));
      co_await pause(20ms);
      events.push_back("recv " + std::to_string(*co_await rx.recv()));
      events.push_back("recv " + std::to_string(*co_await rx.recv()));
    };
    // send(3) starts while the queue is full and finishes only after the first receive at 20 ms
    // frees a slot, so "send 3 done" falls between "recv 1" and "recv 2".
    co_await (sending() && receiving());
  }));
  EXPECT_EQ(events, (std::vector<std::string>{"send 3 start", "recv 1", "send 3 done", "recv 2",
                                              "recv 3"}));
}

TEST(Channel, RecvEndsAfterQueuedItemsOnceEverySenderIsGone) {
  auto [tx, rx] = make_channel<std::string>(4);
  std::vector<std::optional<std::string>> got;
  // tx is moved into an optional inside the coroutine so that reset() destroys that sender; `copy`
  // is a second sender that keeps the channel alive.
  EXPECT_TRUE(run_single([&, tx = std::optional(std::move(tx))]() mutable -> asio::awaitable<void> {
    auto copy = *tx;
    EXPECT_TRUE(co_await tx->send("a"));
    EXPECT_TRUE(co_await copy.send("b"));
    tx.reset();
    // One copy is still alive: nothing ends yet.
    auto first = co_await rx.recv();
    got.push_back(first);
    // try_recv takes "b" without waiting, which leaves the queue empty for the receive below.
    EXPECT_EQ(rx.try_recv(), std::optional<std::string>("b"));
    auto waiting = [&]() -> asio::awaitable<void> { got.push_back(co_await rx.recv()); };
    auto dropping = [&]() -> asio::awaitable<void> {
      co_await pause(10ms);
      // Moving `copy` into a local destroys the last sender at the end of this scope. That ends
      // the waiting receive with nothing, and every later receive too.
      Sender<std::string> gone = std::move(copy);
    };
    co_await (waiting() && dropping());
    got.push_back(co_await rx.recv());
  }));
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"a", std::nullopt, std::nullopt}));
}

TEST(Channel, ReceiverGoneFailsSendersAndEndsClosedWait) {
  // Capacity 1 holds one item, so send(2) must wait.
  auto [tx, rx] = make_channel<int>(1);
  auto receiver = std::make_optional(std::move(rx));
  std::vector<std::string> events;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_FALSE(tx.is_closed());
    auto blocked = [&]() -> asio::awaitable<void> {
      const bool sent = co_await tx.send(2); // full: waits
      events.push_back(sent ? "sent" : "refused");
    };
    auto watcher = [&]() -> asio::awaitable<void> {
      co_await tx.closed();
      events.push_back("closed");
    };
    auto dropper = [&]() -> asio::awaitable<void> {
      co_await pause(10ms);
      // Destroying the receiver ends the blocked send with false and completes closed(). Their
      // order is not fixed, so the checks below only look for both events.
      receiver.reset();
    };
    co_await (blocked() && watcher() && dropper());
    int value = 3;
    EXPECT_EQ(tx.try_send(value), TrySend::Closed);
    EXPECT_FALSE(co_await tx.send(4));
    EXPECT_TRUE(tx.is_closed());
  }));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(std::find(events.begin(), events.end(), "refused"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "closed"), events.end());
}

TEST(Channel, CloseKeepsQueuedItemsButRefusesNewOnes) {
  auto [tx, rx] = make_channel<int>(2);
  std::vector<std::optional<int>> got;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tx.send(7));
    // close() from the receiving side refuses new sends at once, while the 7 already queued can
    // still be received.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(co_await tx.send(8));
    got.push_back(co_await rx.recv());
    got.push_back(co_await rx.recv()); // the sender still lives, yet nothing more can come
  }));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt}));
}

TEST(Channel, ItemsKeepTheirOrderWhileTheQueueWrapsAndGrows) {
  auto [tx, rx] = make_channel<std::string>(3);
  std::vector<std::string> got;
  int next = 0;
  auto push = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::string value = std::to_string(next++);
      // On failure, ASSERT returns only from this lambda.
      ASSERT_EQ(tx.try_send(value), TrySend::Sent);
    }
  };
  auto pop = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto item = rx.try_recv();
      ASSERT_TRUE(item);
      got.push_back(*item);
    }
  };
  // Start and end of the queue move round the storage before it has to grow.
  push(1);
  // Trace: 0 goes in and out; 1 and 2 go in and 1 comes out; 3 and 4 go in, so 2, 3, 4 fill all
  // three slots with the start index moved along.
  pop(1);
  push(2);
  pop(1);
  push(2);
  std::string full = "x";
  EXPECT_EQ(tx.try_send(full), TrySend::Full);
  // Takes 2, 3, 4 in order, leaving the queue empty; then 5, 6, 7 pass through, so `got` is 0
  // through 7.
  pop(3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  push(3);
  pop(3);
  std::vector<std::string> want;
  for (int i = 0; i < next; ++i)
    want.push_back(std::to_string(i));
  EXPECT_EQ(got, want);
}

TEST(Channel, InterruptedReceiverGetsQueuedItemsThenNothingWhileSendsStillQueue) {
  // interrupt_receiver ends a waiting receive with nothing, without closing the channel.
  auto [tx, rx] = make_channel<int>(2);
  std::vector<std::optional<int>> got;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    // A receiver already waiting is woken.
    auto receiving = [&]() -> asio::awaitable<void> { got.push_back(co_await rx.recv()); };
    auto interrupting = [&]() -> asio::awaitable<void> {
      co_await pause(10ms);
      tx.interrupt_receiver();
    };
    co_await (receiving() && interrupting());
    // It stays interrupted: a queued item comes first, then nothing without waiting.
    EXPECT_TRUE(co_await tx.send(5));
    got.push_back(co_await rx.recv());
    got.push_back(co_await rx.recv());
    // The interrupt refuses no sends: try_send still queues 6, and try_recv returns it.
    EXPECT_FALSE(tx.is_closed());
    int six = 6;
    EXPECT_EQ(tx.try_send(six), TrySend::Sent);
    got.push_back(rx.try_recv());
  }));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt, 5, std::nullopt, 6}));
}

TEST(Channel, AWakeEndsOneEmptyReceiveAndInterruptedSendersStopWaiting) {
  auto [tx, rx] = make_channel<int>(1);
  std::vector<std::optional<int>> got;
  // Expected: nothing from the woken receive, 1 from the queue, nothing from the leftover wake,
  // then 2 and 5.
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    // A wake ends the receive in progress once; a queued item still comes first after it.
    auto receiving = [&]() -> asio::awaitable<void> { got.push_back(co_await rx.recv()); };
    auto waking = [&]() -> asio::awaitable<void> {
      co_await pause(10ms);
      // A wake given to a waiting receive ends that one receive with nothing.
      rx.wake();
    };
    co_await (receiving() && waking());
    // With no receive waiting, this wake is kept and is used by the second recv below.
    rx.wake();
    EXPECT_TRUE(co_await tx.send(1));
    got.push_back(co_await rx.recv());
    got.push_back(co_await rx.recv()); // the wake left over
    // A wake dropped unseen ends nothing.
    rx.wake();
    // clear_wake drops the pending wake, so the receive waits and loses to the timer.
    rx.clear_wake();
    auto raced = co_await (rx.recv() || pause(10ms));
    EXPECT_EQ(raced.index(), 1u);

    // Interrupted while full: the waiting send gives up and queues nothing, later ones too,
    // while try_send still queues where there is room.
    EXPECT_TRUE(co_await tx.send(2));
    bool waiting_sent = true;
    auto sending = [&]() -> asio::awaitable<void> { waiting_sent = co_await tx.send(3); };
    auto interrupting = [&]() -> asio::awaitable<void> {
      co_await pause(10ms);
      // interrupt_senders makes the waiting send(3) return false and queue nothing. send(4) also
      // fails at once, while try_send still queues 5 once try_recv has made room.
      tx.interrupt_senders();
    };
    co_await (sending() && interrupting());
    EXPECT_FALSE(waiting_sent);
    EXPECT_FALSE(co_await tx.send(4));
    got.push_back(rx.try_recv());
    int five = 5;
    EXPECT_EQ(tx.try_send(five), TrySend::Sent);
    got.push_back(rx.try_recv());
  }));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt, 1, std::nullopt, 2, 5}));
}

TEST(Channel, CancelledWaitsTakeAndQueueNothing) {
  // Capacity 1, so after send(1) the racing send(2) has to wait.
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    // recv loses to a timer on an empty channel; the item sent later is still there.
    auto raced = co_await (rx.recv() || pause(5ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_TRUE(co_await tx.send(1));
    // send loses to a timer on a full channel; the value is not queued.
    auto raced_send = co_await (tx.send(2) || pause(5ms));
    EXPECT_EQ(raced_send.index(), 1u);
    // Only 1 is queued: neither the cancelled receive nor the cancelled send touched the queue.
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }));
}

TEST(Channel, ReadyWaitsAsRecvDoesButLeavesTheItemQueued) {
  auto [tx, rx] = make_channel<int>(2);
  std::vector<std::optional<int>> got;
  // tx lives in an optional so that it can be reset later to drop every sender.
  EXPECT_TRUE(run_single([&, tx = std::optional(std::move(tx))]() mutable -> asio::awaitable<void> {
    int one = 1;
    EXPECT_EQ(tx->try_send(one), TrySend::Sent);
    // ready returns true without taking the item, so the second call finds it again.
    EXPECT_TRUE(co_await rx.ready());
    EXPECT_TRUE(co_await rx.ready()); // nothing taken
    got.push_back(rx.try_recv());
    // Waits for an item sent later.
    bool ready = false;
    auto waiting = [&]() -> asio::awaitable<void> { ready = co_await rx.ready(); };
    auto sending = [&]() -> asio::awaitable<void> {
      co_await pause(10ms);
      EXPECT_TRUE(co_await tx->send(2));
    };
    co_await (waiting() && sending());
    EXPECT_TRUE(ready);
    got.push_back(rx.try_recv());
    // A wake ends one wait and is used up.
    rx.wake();
    EXPECT_FALSE(co_await rx.ready());
    auto raced = co_await (rx.ready() || pause(10ms));
    EXPECT_EQ(raced.index(), 1u);
    // Cancelled, it leaves the item for the next receive.
    EXPECT_TRUE(co_await tx->send(3));
    // With 3 already queued, ready completes before the timer (index 0), and recv then takes 3.
    auto raced_ready = co_await (rx.ready() || pause(5ms));
    EXPECT_EQ(raced_ready.index(), 0u);
    got.push_back(co_await rx.recv());
    // With every sender gone and nothing queued: false.
    tx.reset();
    // ready returns false once every sender is gone and nothing is queued.
    EXPECT_FALSE(co_await rx.ready());
  }));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3}));
}

// A receiver parked on the sending thread's executor runs inside try_send_here; one that
// waits elsewhere (another strand), or any receiver of try_send, runs in a later turn.
// Raced against a timer, the receive still takes the item once.
TEST(Channel, TrySendHereRunsAReceiverOfTheCallingThreadInsideTheCall) {
  // Where the receiving coroutine runs: on the io_context's own executor, on a separate strand, or
  // on the own executor racing a 10 s timer.
  enum class Receiver { SameExecutor, OtherStrand, Raced };
  struct Case {
    const char* name;
    bool here;
    Receiver receiver;
    bool ran_inside;
  };
  const Case cases[] = {
      {"here, same executor", true, Receiver::SameExecutor, true},
      {"here, raced on the same executor", true, Receiver::Raced, true},
      {"here, another strand", true, Receiver::OtherStrand, false},
      {"posted, same executor", false, Receiver::SameExecutor, false},
  };
  for (const Case& c : cases) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>(2);
    // Only OtherStrand spawns the receiver on a strand; the other cases use the io_context's
    // executor directly.
    const asio::any_io_executor executor = c.receiver == Receiver::OtherStrand
                                               ? asio::any_io_executor(asio::make_strand(ioc))
                                               : asio::any_io_executor(ioc.get_executor());
    std::optional<int> got;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto receive = [&]() -> asio::awaitable<void> { got = co_await rx.recv(); };
          if (c.receiver == Receiver::Raced)
            co_await (receive() || pause(10s));
          else
            co_await receive();
        },
        asio::detached);
    bool ran_inside = false;
    // Posted after the co_spawn, so the receiver is waiting in recv when the send runs.
    asio::post(ioc, [&] {
      int value = 7;
      EXPECT_EQ(c.here ? tx.try_send_here(value) : tx.try_send(value), TrySend::Sent) << c.name;
      // True only if the receiver stored the item before try_send or try_send_here returned.
      ran_inside = got.has_value();
    });
    // run_for caps the run at 5 s in case the receive never completes.
    ioc.run_for(5s);
    EXPECT_EQ(ran_inside, c.ran_inside) << c.name;
    EXPECT_EQ(got, std::optional<int>(7)) << c.name;
    // The item was delivered exactly once, even in the raced case.
    EXPECT_EQ(rx.try_recv(), std::nullopt) << c.name;
  }
}

} // namespace
} // namespace ostrel::lib
