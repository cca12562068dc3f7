/*
 * Tests Notify. A waiter registers when waiter() creates it, or, through notified(), when it is
 * awaited. notify_waiters wakes every registered waiter and is not remembered, while notify_one
 * wakes the earliest registration and is stored once when nobody is registered. woken races a wait
 * against a 10 ms timer to tell whether a wake reached it.
 */
#include "lib/async/notify.hpp"
#include "single.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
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

// Whether the wait completes before a short timer.
asio::awaitable<bool> woken(Notify::Waiter& waiter) {
  auto result = co_await (waiter.wait() || pause(10ms));
  // Index 0 means the wait won the race.
  co_return result.index() == 0;
}

TEST(Notify, WakeAllReachesOnlyRegisteredWaitsAndIsNotRemembered) {
  Notify notify;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    auto before = notify.waiter();
    auto also_before = notify.waiter();
    // Reaches only the two waiters that exist now; `after` registers later and gets nothing.
    notify.notify_waiters();
    auto after = notify.waiter();
    EXPECT_TRUE(co_await woken(before));
    EXPECT_TRUE(co_await woken(also_before));
    EXPECT_FALSE(co_await woken(after));
  }));
}

TEST(Notify, WakeOneGoesToEarliestRegistration) {
  Notify notify;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    std::vector<std::string> order;
    auto first = notify.waiter();
    auto second = notify.waiter();
    auto wait_first = [&]() -> asio::awaitable<void> {
      co_await first.wait();
      order.push_back("first");
    };
    auto wait_second = [&]() -> asio::awaitable<void> {
      co_await second.wait();
      order.push_back("second");
    };
    auto wake = [&]() -> asio::awaitable<void> {
      co_await pause(5ms);
      notify.notify_one();
      co_await pause(20ms);
      notify.notify_one();
    };
    // The second wait starts waiting first, yet registration order decides.
    co_await (wait_second() && wait_first() && wake());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  }));
}

TEST(Notify, WakeOneWithNoWaiterIsRememberedOnce) {
  Notify notify;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    notify.notify_one();
    // Two wakes with no waiter are stored as one, so only the first registration is woken.
    notify.notify_one();
    auto first = notify.waiter();
    auto second = notify.waiter();
    EXPECT_TRUE(co_await woken(first));
    EXPECT_FALSE(co_await woken(second));
  }));
}

TEST(Notify, UnreturnedWakeOneIsPassedOn) {
  Notify notify;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    // Dropped before waiting: the wake-one it held goes to the next registration.
    auto earlier = std::make_optional(notify.waiter());
    auto later = notify.waiter();
    notify.notify_one(); // reaches `earlier`
    earlier.reset();
    EXPECT_TRUE(co_await woken(later));

    // Cancelled wait: deregistered, so a later wake-one reaches the other waiter.
    auto cancelled = notify.waiter();
    auto other = notify.waiter();
    // The wait loses to the timer and is cancelled, which deregisters `cancelled`.
    EXPECT_FALSE(co_await woken(cancelled));
    notify.notify_one();
    EXPECT_TRUE(co_await woken(other));
  }));
}

TEST(Notify, NotifiedRegistersWhenAwaited) {
  Notify notify;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    bool done = false;
    auto waiting = [&]() -> asio::awaitable<void> {
      // The registration happens only here, yet it comes before the notify_waiters at 5 ms, so
      // that call reaches this wait.
      co_await notify.notified();
      done = true;
    };
    auto waking = [&]() -> asio::awaitable<void> {
      co_await pause(5ms);
      notify.notify_waiters();
    };
    co_await (waiting() && waking());
    EXPECT_TRUE(done);
  }));
}

} // namespace
} // namespace ostrel::lib
