/*
 * Checks Semaphore and AsyncMutex on one thread. Permits come back when a Permit is destroyed, but
 * not from a moved-from one, and capacity 0 and max_permits are the accepted limits. Queued
 * acquires are served in arrival order ahead of any try_acquire, a cancelled acquire keeps no
 * permit, and the mutex admits one holder at a time. The coroutine tests run through run_single,
 * and their pause delays set the order of events.
 */
#include "lib/async/mutex.hpp"
#include "lib/async/semaphore.hpp"
#include "lib/error.hpp"
#include "single.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ostrel::lib {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::pause;
using test::run_single;

TEST(Semaphore, PermitsReturnWhenDestroyed) {
  auto semaphore = Semaphore::create(2);
  EXPECT_EQ(semaphore->capacity(), 2u);
  {
    auto a = semaphore->try_acquire();
    auto b = semaphore->try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(semaphore->try_acquire());
    EXPECT_EQ(semaphore->available(), 0u);
    // Moving transfers the permit to moved, so resetting a returns nothing. The two permits return
    // when b and moved are destroyed at the closing brace.
    Permit moved = std::move(*a);
    a.reset(); // moved-from: gives nothing back
    EXPECT_EQ(semaphore->available(), 0u);
  }
  EXPECT_EQ(semaphore->available(), 2u);
}

TEST(Semaphore, ZeroAndLimitCapacities) {
  EXPECT_FALSE(Semaphore::create(0)->try_acquire());
  // max_permits is accepted with all of it available, while one more throws Error.
  EXPECT_EQ(Semaphore::create(Semaphore::max_permits)->available(), Semaphore::max_permits);
  EXPECT_THROW(Semaphore::create(Semaphore::max_permits + 1), Error);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  auto semaphore = Semaphore::create(1);
  std::vector<std::string> order;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    auto held = semaphore->try_acquire();
    // Delays of 1, 5 and 10 ms queue a, b and c in that order, before the releaser acts at 20 ms.
    auto waiter = [&](std::string name, std::chrono::milliseconds delay) -> asio::awaitable<void> {
      co_await pause(delay);
      Permit permit = co_await semaphore->acquire();
      order.push_back(name);
      co_await pause(2ms);
    };
    auto releaser = [&]() -> asio::awaitable<void> {
      co_await pause(20ms);
      // Queued acquires come before this newcomer.
      EXPECT_FALSE(semaphore->try_acquire());
      held.reset();
      EXPECT_FALSE(semaphore->try_acquire());
    };
    co_await (waiter("a", 1ms) && waiter("b", 5ms) && waiter("c", 10ms) && releaser());
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(semaphore->available(), 1u);
}

TEST(Semaphore, CancelledAcquireKeepsNothing) {
  auto semaphore = Semaphore::create(1);
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    auto held = semaphore->try_acquire();
    // The 5 ms pause wins because held keeps the only permit. An available count of 1 afterwards
    // shows that the cancelled acquire took nothing.
    auto raced = co_await (semaphore->acquire() || pause(5ms));
    EXPECT_EQ(raced.index(), 1u);
    held.reset();
    EXPECT_EQ(semaphore->available(), 1u);
  }));
}

TEST(AsyncMutex, OneHolderAtATime) {
  AsyncMutex mutex;
  std::vector<std::string> events;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    auto user = [&](std::string name) -> asio::awaitable<void> {
      auto lock = co_await mutex.lock();
      events.push_back(name + " in");
      co_await pause(3ms);
      events.push_back(name + " out");
    };
    co_await (user("a") && user("b"));
    // The guard returned here is dropped at once, so the next try_lock succeeds, and the one after
    // it fails while held keeps the lock.
    EXPECT_TRUE(mutex.try_lock().has_value());
    auto held = mutex.try_lock();
    EXPECT_FALSE(mutex.try_lock().has_value());
  }));
  // Although both users start together, b enters only after a has left.
  EXPECT_EQ(events, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
}

} // namespace
} // namespace ostrel::lib
