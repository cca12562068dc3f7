/*
 * Exercises the pool's periodic upkeep: expiry of stale supervisor statuses, removal of nodes
 * after retention, reset of the cohort when the pool empties, scheduling of the next tick, and the
 * run_maintenance coroutine. Pass-level tests move the fixture's hand-driven clock and call
 * run_maintenance_pass directly, then read state through the fixture's locked copies. Task-level
 * tests spawn run_maintenance on an io_context with a watch receiver and drive it in small steps.
 * A pass also signals the pool's notify, so every waiter taken before it wakes.
 */
#include "pool_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace ostrel::router::pool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::healthy;
using test::PoolFixture;
using test::unhealthy;

TEST(MaintenanceTest, ExpiresStrictlyAfterMaxStatusAge) {
  PoolFixture f; // max_status_age 5 s, unhealthy_threshold 3
  ASSERT_TRUE(f.accept(healthy("n")));
  // At exactly 5 s the status age equals max_status_age, which does not yet expire it.
  f.advance(5s);
  f.pool->run_maintenance_pass();
  EXPECT_EQ(f.node("n").control_connection_id, "conn-1");
  EXPECT_EQ(f.node("n").state, NodeState::Healthy);

  // One more nanosecond makes the age 5 s + 1 ns, beyond the limit, so this pass detaches the
  // stream and marks the node Unhealthy.
  f.advance(1ns);
  f.pool->run_maintenance_pass();
  const NodeEntry node = f.node("n");
  EXPECT_FALSE(node.control_connection_id);
  EXPECT_EQ(node.state, NodeState::Unhealthy);
  // Failures are set straight to the unhealthy threshold of 3 rather than counted up, and
  // successes are reset.
  EXPECT_EQ(node.consecutive_failures, 3u);
  EXPECT_EQ(node.consecutive_successes, 0u);
  // The detach time is the pass's own clock reading, which starts the node's retention countdown.
  EXPECT_EQ(node.detached_since, *f.clock);
  EXPECT_EQ(node.server_instance_id, "server-1");

  // Its old stream's next status is refused; a new stream re-attaches it, and it needs
  // recovery_threshold (2) matching statuses to be Healthy again.
  auto refused = f.pool->record_status(healthy("n"), "conn-1", std::string_view("n"));
  ASSERT_TRUE(std::holds_alternative<PoolError>(refused));
  EXPECT_EQ(std::get<PoolError>(refused).kind, PoolErrorKind::Superseded);
  // conn-2 is a fresh connection, so it is accepted; from Unhealthy the first healthy status only
  // reaches Recovering.
  ASSERT_TRUE(f.accept(healthy("n"), "conn-2"));
  EXPECT_EQ(f.node("n").state, NodeState::Recovering);
  ASSERT_TRUE(f.accept(healthy("n"), "conn-2"));
  EXPECT_EQ(f.node("n").state, NodeState::Healthy);
}

TEST(MaintenanceTest, RetentionWaitsForRequestsInFlight) {
  RouterConfig config;
  // 600 s of retention, so the 599 s and 600 s steps below fall on either side of it.
  config.node_retention = {600, 0};
  PoolFixture f(config);
  ASSERT_TRUE(f.accept(unhealthy("a")));
  ASSERT_TRUE(f.accept(healthy("b"), "conn-b"));
  ASSERT_TRUE(f.accept(unhealthy("c"), "conn-c"));
  // Only b is detached here; a and c keep their streams until their statuses expire in the first
  // pass.
  f.pool->detach_supervisor("b", "conn-b");
  // Index 1 is b because the three accepts created a, b and c in that order.
  f.pool->with_state([](PoolState& state) { state.nodes[1].in_flight = 1; });

  // After 599 s b has been detached that long, while a and c are detached only now, so their
  // retention starts 599 s later than b's.
  f.advance(599s);
  f.pool->run_maintenance_pass(); // a and c expire now (age 599 s > 5 s)
  EXPECT_EQ(f.node_count(), 3u);
  f.advance(1s);
  f.pool->run_maintenance_pass(); // b: 600 s detached, but a request is in flight
  EXPECT_EQ(f.node_count(), 3u);

  // With no request in flight, b's 600 s detachment now meets the retention limit, so a limit that
  // is reached (not exceeded) is enough.
  f.pool->with_state([](PoolState& state) { state.nodes[1].in_flight = 0; });
  f.pool->run_maintenance_pass();
  EXPECT_FALSE(f.has_node("b"));
  f.pool->with_state([](PoolState& state) {
    ASSERT_EQ(state.nodes.size(), 2u);
    // Removal compacts the nodes vector and re-indexes it: c moves from position 2 to 1.
    EXPECT_EQ(state.index.at("a"), 0u);
    EXPECT_EQ(state.index.at("c"), 1u);
    EXPECT_EQ(state.nodes[1].node_id, "c");
    // The cohort survives because nodes remain.
    EXPECT_TRUE(state.cohort);
  });
}

TEST(MaintenanceTest, NodeWithoutStatusGoesAfterRetentionFromCreation) {
  PoolFixture f;
  // ensure_node creates an entry that never received a status, so only its creation time can start
  // retention.
  f.pool->with_state([&](PoolState& state) { ensure_node(state, "slot-only", *f.clock); });
  // One nanosecond short of 600 s keeps the node; the next nanosecond reaches 600 s and removes
  // it.
  f.advance(600s - 1ns);
  f.pool->run_maintenance_pass();
  EXPECT_TRUE(f.has_node("slot-only"));
  f.advance(1ns);
  f.pool->run_maintenance_pass();
  EXPECT_FALSE(f.has_node("slot-only"));
}

TEST(MaintenanceTest, LastNodeGoneClearsTheCohort) {
  PoolFixture f;
  ASSERT_TRUE(f.accept(healthy("a", "v1")));
  // Detaching its owning connection starts a's retention; 600 s later the pass removes it, leaving
  // the pool empty.
  f.pool->detach_supervisor("a", "conn-1");
  f.advance(600s);
  f.pool->run_maintenance_pass();
  EXPECT_EQ(f.node_count(), 0u);
  f.pool->with_state([](PoolState& state) {
    EXPECT_FALSE(state.cohort);
    EXPECT_TRUE(state.index.empty());
  });
  // The next healthy status, with other versions, sets a new reference and is Healthy.
  ASSERT_TRUE(f.accept(healthy("b", "v2"), "conn-b"));
  EXPECT_EQ(f.node("b").state, NodeState::Healthy);
}

TEST(MaintenanceTest, ExpiredNodeIsNotRemovedInTheSamePass) {
  RouterConfig config;
  // The node is stale for far longer than retention, yet this pass only sets detached_since to
  // now, so its detached age is 0 and removal must wait for a later pass.
  config.node_retention = {5, 1};
  PoolFixture f(config);
  ASSERT_TRUE(f.accept(healthy("n")));
  f.advance(1000s);
  f.pool->run_maintenance_pass();
  EXPECT_TRUE(f.has_node("n"));
  EXPECT_EQ(f.node("n").state, NodeState::Unhealthy);
}

// Runs the io_context in small steps until `done` holds or about ten seconds passed.
TEST(MaintenanceTaskTest, LateFiringIsFollowedAFullPeriodAfterIt) {
  // next_maintenance_tick takes the scheduled time, the actual firing time and the period, and the
  // expected times are always the firing time plus one period. For example, firing 2500 ms late
  // gives t0 + 3500 ms, with no catch-up ticks for the missed periods.
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  struct Case {
    const char* what;
    std::chrono::milliseconds late;
    std::chrono::milliseconds next; // after t0
  };
  const Case cases[] = {
      {"on time", 0ms, 1000ms},
      {"a timer's usual delay", 1ms, 1000ms},
      {"late by less than a period", 300ms, 1300ms},
      {"late by more than a period", 2500ms, 3500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(next_maintenance_tick(t0, t0 + c.late, 1s), t0 + c.next);
  }
}

template <class Pred> bool run_until(asio::io_context& io, Pred done) {
  for (int i = 0; i < 1000 && !done(); ++i)
    io.run_for(10ms);
  return done();
}

TEST(MaintenanceTaskTest, FirstPassAtOnceAndShutdownFlag) {
  RouterConfig config;
  // With an hour between passes, any expiry seen within the test's few seconds must come from the
  // first pass.
  config.status_check_interval = {3600, 0};
  // A long retention keeps n in the pool, so f.node("n") stays readable after the node is
  // detached.
  config.node_retention = {3600, 1};
  PoolFixture f(config);
  ASSERT_TRUE(f.accept(healthy("n")));
  // 10 s is past the 5 s status age, so the first pass detaches n, which the wait below detects.
  f.advance(10s);

  asio::io_context io;
  auto [flag, receiver] = lib::make_watch(false);
  bool ended = false;
  asio::co_spawn(io, f.pool->run_maintenance(receiver), [&](std::exception_ptr error) {
    EXPECT_FALSE(error);
    ended = true;
  });
  // The first pass runs before the first period (an hour) has passed.
  EXPECT_TRUE(run_until(io, [&] { return !f.node("n").control_connection_id; }));

  // Sending false again does not stop the task; only true ends it, without error.
  flag.send(false);
  io.run_for(50ms);
  EXPECT_FALSE(ended);
  flag.send(true);
  EXPECT_TRUE(run_until(io, [&] { return ended; }));
}

TEST(MaintenanceTaskTest, EndsWhenTheFlagSenderIsGone) {
  PoolFixture f;
  asio::io_context io;
  bool ended = false;
  {
    // The sender lives only in this block, and once it is destroyed the task ends on its own
    // without error.
    auto [flag, receiver] = lib::make_watch(false);
    asio::co_spawn(io, f.pool->run_maintenance(receiver), [&](std::exception_ptr error) {
      EXPECT_FALSE(error);
      ended = true;
    });
    io.run_for(20ms);
    EXPECT_FALSE(ended);
  }
  EXPECT_TRUE(run_until(io, [&] { return ended; }));
}

TEST(MaintenanceTaskTest, PassWakesEveryWaiter) {
  PoolFixture f;
  asio::io_context io;
  int woken = 0;
  std::vector<lib::Notify::Waiter> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(f.pool->notify().waiter());
  for (auto& waiter : waiters)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await waiter.wait();
          ++woken;
        },
        asio::detached);
  // poll runs each coroutine up to its wait, and none is woken yet.
  io.poll();
  EXPECT_EQ(woken, 0);
  f.pool->run_maintenance_pass();
  EXPECT_TRUE(run_until(io, [&] { return woken == 3; }));
}

} // namespace
} // namespace ostrel::router::pool
