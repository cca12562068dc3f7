/*
 * Tests DrainSignal: waiters woken by a request made on another thread, a request that stays set
 * for later waits, a cancelled wait that leaves nothing behind, wait_unless_cancelled returning
 * false when it loses a race and true once requested, and subscriptions told each stage once
 * through their executor. Each test drives one io_context by hand, restarting it between phases
 * because run_for stops once it runs out of work.
 */
#include "lib/http/drain.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace ostrel::http {
namespace {

TEST(DrainSignal, WakesWaitersFromAnotherThreadAndStaysRequested) {
  asio::io_context ioc;
  DrainSignal drain;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    // Three waiters on separate strands; each must be woken exactly once by the single request.
    asio::co_spawn(
        asio::make_strand(ioc),
        [&]() -> asio::awaitable<void> {
          co_await drain.wait();
          ++woken;
        },
        asio::detached);
  }
  // The request comes from a thread that does not run the io_context, after a short sleep so the
  // waiters are registered first.
  std::thread requester([&] {
    std::this_thread::sleep_for(20ms);
    drain.request();
  });
  // run_for returns early once all three waiters finish and no work remains.
  ioc.run_for(10s);
  requester.join();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(drain.requested());

  // A wait that starts after the request completes at once.
  bool late = false;
  // restart is needed because the io_context stopped when it ran out of work.
  ioc.restart();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await drain.wait();
        late = true;
      },
      asio::detached);
  ioc.run_for(10s);
  EXPECT_TRUE(late);
}

TEST(DrainSignal, CancelledWaitDeregistersAndLaterRequestIsHarmless) {
  asio::io_context ioc;
  DrainSignal drain;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        // The timer fires after 10ms with no request, so the drain wait is cancelled; index 1 is
        // the timer.
        auto result = co_await (drain.wait() || timer.async_wait(asio::use_awaitable));
        winner = result.index();
      },
      asio::detached);
  ioc.run_for(10s);
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, 1u);
  drain.request();
  ioc.restart();
  // poll returns the number of handlers it ran; zero shows the cancelled wait left nothing for the
  // request to wake.
  EXPECT_EQ(ioc.poll(), 0u);
}

TEST(DrainSignal, AWaitMeantToLoseRacesReturnsFalseWhenItLosesAndTrueOnceRequested) {
  asio::io_context ioc;
  DrainSignal drain;
  std::optional<bool> lost;
  std::optional<bool> won;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto loser = [&]() -> asio::awaitable<void> {
          // Cancelled by the || when the timer wins; lost then records false instead of the
          // coroutine throwing.
          lost = co_await drain.wait_unless_cancelled();
        };
        asio::steady_timer timer(executor, 10ms);
        auto first = co_await (loser() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        // Posted so the request runs after this coroutine has begun its second wait.
        asio::post(executor, [&] { drain.request(); });
        won = co_await drain.wait_unless_cancelled();
      },
      [](const std::exception_ptr& failure) { EXPECT_FALSE(failure); });
  ioc.run_for(10s);
  EXPECT_EQ(lost, std::optional<bool>(false));
  EXPECT_EQ(won, std::optional<bool>(true));
}

// Each subscription is told each stage once, on its executor, while it and its owner
// last; one that went first, or whose owner went, is told nothing; one made after the
// request is told of it at once.
TEST(DrainSignal, SubscriptionsAreToldEachStageOnceWhileTheyAndTheirOwnersLast) {
  struct Told {
    int drained = 0;
    int bound = 0;
  };
  asio::io_context ioc;
  DrainSignal drain;
  const auto subscribe = [&](DrainSignal::Subscription& subscription,
                             const std::shared_ptr<Told>& owner) {
    // Each hook receives the owner as a void pointer; the orphaned case below expects no hook to
    // run for an owner already freed.
    drain.subscribe(
        subscription, ioc.get_executor(), owner,
        [](void* told) { ++static_cast<Told*>(told)->drained; },
        [](void* told) { ++static_cast<Told*>(told)->bound; });
  };
  auto kept = std::make_shared<Told>();
  auto gone = std::make_shared<Told>();
  auto orphaned = std::make_shared<Told>();
  DrainSignal::Subscription kept_subscription;
  DrainSignal::Subscription orphaned_subscription;
  subscribe(kept_subscription, kept);
  subscribe(orphaned_subscription, orphaned);
  {
    DrainSignal::Subscription gone_subscription;
    // Destroyed at the end of this block, before any request, so gone must be told nothing.
    subscribe(gone_subscription, gone);
  }
  orphaned.reset(); // a hook that ran for it would touch freed memory

  std::thread([&] {
    drain.request();
    // A second request must not tell any subscription again.
    drain.request();
  }).join();
  // Hooks go to the subscription's executor, which has not run yet.
  EXPECT_EQ(kept->drained, 0); // posted, not run on the requesting thread
  ioc.run_for(10s);
  auto late = std::make_shared<Told>();
  DrainSignal::Subscription late_subscription;
  // Subscribed after the request: it is told of the drain through its executor, but not of a bound
  // not yet passed.
  subscribe(late_subscription, late);
  ioc.restart();
  ioc.run_for(10s);
  EXPECT_EQ(late->drained, 1);
  EXPECT_EQ(late->bound, 0);

  drain.pass_bound();
  // Passed twice, yet each live subscription must count bound once.
  drain.pass_bound();
  ioc.restart();
  ioc.run_for(10s);
  for (const auto* told : {kept.get(), late.get()}) {
    EXPECT_EQ(told->drained, 1);
    EXPECT_EQ(told->bound, 1);
  }
  EXPECT_EQ(gone->drained + gone->bound, 0);
}

} // namespace
} // namespace ostrel::http
