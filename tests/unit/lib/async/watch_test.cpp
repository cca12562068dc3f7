/*
 * Exercises the watch channel, in which each receiver keeps its own record of the version it has
 * seen. That record is set when the receiver is made, copied or subscribed, and advanced by
 * borrow_and_update or changed; the sender stores every value even with no receivers. The
 * coroutine tests use run_single and pause to race changed() and changed_unless_cancelled()
 * against timers and a writer. They check that a change which lost a race stays pending and that
 * dropping the sender ends waits with false.
 */
#include "lib/async/watch.hpp"
#include "single.hpp"

#include <algorithm>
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

TEST(Watch, VersionsTrackWhatEachReceiverHasSeen) {
  auto [tx, rx] = make_watch<std::optional<std::string>>(std::nullopt);
  EXPECT_FALSE(rx.has_changed());
  tx.send("closing");
  EXPECT_TRUE(rx.has_changed());
  // Subscribing after the send counts "closing" as already seen, unlike rx, which has seen only
  // nullopt.
  auto late = tx.subscribe(); // counts the present value as seen
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), std::optional<std::string>("closing"));
  // copy starts from rx's seen version, so after rx updates, copy still reports the change.
  auto copy = rx; // copies track their own version
  EXPECT_EQ(rx.borrow_and_update(), std::optional<std::string>("closing"));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());
  // send_modify changes the stored value in place and counts as a new version.
  tx.send_modify([](auto& value) { value->append("!"); });
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.borrow(), std::optional<std::string>("closing!"));
}

TEST(Watch, SendWithoutReceiversStillStores) {
  auto [tx, rx] = make_watch<int>(0);
  { auto gone = std::move(rx); }
  // The only receiver is gone by now, yet send must still store 5, and later subscribers see that
  // value.
  tx.send(5);
  EXPECT_EQ(tx.borrow(), 5);
  EXPECT_EQ(tx.subscribe().borrow(), 5);
}

TEST(Watch, ChangedWakesEveryWaiterAndReportsSenderGone) {
  auto [tx, rx] = make_watch<int>(0);
  // The sender is held in an optional so the test can destroy it midway with reset.
  auto sender = std::make_optional(std::move(tx));
  auto other = rx;
  std::vector<std::string> events;
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    auto first = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await rx.changed());
      events.push_back("rx " + std::to_string(rx.borrow()));
    };
    auto second = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await other.changed());
      events.push_back("other " + std::to_string(other.borrow()));
    };
    auto writer = [&]() -> asio::awaitable<void> {
      co_await pause(5ms);
      sender->send(1);
    };
    // Both waiters are suspended when writer sends 1 after 5 ms, so both must wake. events is
    // sorted afterwards because the order in which they resume is not fixed.
    co_await (first() && second() && writer());
    // A change that loses a race stays unseen.
    auto raced = co_await (rx.changed() || pause(5ms));
    // No send happens during this race, so the 5 ms pause wins.
    EXPECT_EQ(raced.index(), 1u);
    sender->send(2);
    sender.reset();
    // 2 was sent before the sender was dropped, so the first changed reports true and only the
    // next reports the closed sender with false. other, which last saw 1, behaves the same way.
    EXPECT_TRUE(co_await rx.changed()); // the unseen change first
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_TRUE(co_await other.changed());
    EXPECT_FALSE(co_await other.changed());
  }));
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"other 1", "rx 1"}));
}

// The form meant to lose races: a cancelled wait returns nothing rather than throwing.
TEST(Watch, WaitThatLosesARaceReturnsInsteadOfThrowing) {
  auto [tx, rx] = make_watch<int>(0);
  auto sender = std::make_optional(std::move(tx));
  EXPECT_TRUE(run_single([&]() -> asio::awaitable<void> {
    // Index 1 means the pause won, and the cancelled wait ended without an exception.
    auto lost = co_await (rx.changed_unless_cancelled() || pause(5ms));
    EXPECT_EQ(lost.index(), 1u);
    auto writer = [&]() -> asio::awaitable<void> {
      co_await pause(5ms);
      sender->send(1);
      // The 1 s pause keeps writer running, so the wait wins the race after the send at 5 ms.
      co_await pause(1s);
    };
    auto won = co_await (rx.changed_unless_cancelled() || writer());
    EXPECT_EQ(won.index(), 0u);
    // Reading through the index check avoids bad_variant_access if the writer had won.
    EXPECT_EQ(won.index() == 0 ? std::get<0>(won) : std::nullopt, std::optional<bool>(true));
    EXPECT_EQ(rx.borrow(), 1);
    sender->send(2);
    sender.reset();
    EXPECT_EQ(co_await rx.changed_unless_cancelled(), std::optional<bool>(true));
    // Once the sender is gone and the pending change has been consumed, the result is false rather
    // than nullopt.
    EXPECT_EQ(co_await rx.changed_unless_cancelled(), std::optional<bool>(false));
  }));
}

} // namespace
} // namespace ostrel::lib
