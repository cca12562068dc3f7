/*
 * Drives node "n" through the node states and checks how `record_status` validates a supervisor
 * status. `apply` turns each event into one fixture call. The transition table replays event lists
 * on a node created in New with a cohort reference already set, then reads its state and two
 * consecutive counters. The other tests cover how the first healthy status sets the cohort,
 * saturation of the failure count, which fields an unhealthy status updates, the order of
 * refusals, how identifiers are escaped and cut, the staleness limit, stream ownership and
 * take-over logging.
 */
#include "lib/log.hpp"
#include "pool_fixture.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace ostrel::router::pool {
namespace {

using test::config_with;
using test::healthy;
using test::PoolFixture;
using test::unhealthy;

// What can happen to node "n": a matching healthy status, a healthy status whose versions
// differ from the cohort reference, an unhealthy status, the loss of its control stream.
enum class Event { Match, Mismatch, Failure, Detach };

// Match and Mismatch differ only in the "v2" versions. Detach names "conn-1", the stream
// `f.accept` uses when none is given, so it detaches the link that earlier accepts created.
void apply(PoolFixture& f, Event event) {
  switch (event) {
  case Event::Match:
    ASSERT_TRUE(f.accept(healthy("n")));
    break;
  case Event::Mismatch:
    ASSERT_TRUE(f.accept(healthy("n", "v2")));
    break;
  case Event::Failure:
    ASSERT_TRUE(f.accept(unhealthy("n")));
    break;
  case Event::Detach:
    f.pool->detach_supervisor("n", "conn-1");
    break;
  }
}

// Thresholds are passed to `config_with`; `state`, `failures` and `successes` are what the node
// must show after every event in `events` has been applied.
struct Transition {
  const char* name;
  std::uint32_t unhealthy_threshold;
  std::uint32_t recovery_threshold;
  std::vector<Event> events;
  NodeState state;
  std::uint32_t failures;
  std::uint32_t successes;
};

// What the table pins down: failures count up, and Healthy turns Unhealthy once they reach
// `unhealthy_threshold`. For example, "healthy + 3 failures" goes 1, 2, 3 and then Unhealthy,
// while with a threshold of 1 one failure is enough. A detach from a linked node gives Unhealthy
// with failures set to 3. A Match from Unhealthy gives Recovering with successes 1, and the node
// becomes Healthy with both counters at 0 when successes reach `recovery_threshold`. A Mismatch
// resets both counters, and a failure from New or Recovering goes straight to Unhealthy.
TEST(NodeStateTest, TransitionTable) {
  using enum Event;
  using S = NodeState;
  const Transition cases[] = {
      // From New (no status applied yet).
      {"new + match", 3, 2, {Match}, S::Healthy, 0, 0},
      {"new + mismatch", 3, 2, {Mismatch}, S::Mismatched, 0, 0},
      {"new + failure", 3, 2, {Failure}, S::Unhealthy, 1, 0},
      {"new + detach", 3, 2, {Detach}, S::New, 0, 0}, // no link owned by conn-1: no-op
      // From Healthy.
      {"healthy + match", 3, 2, {Match, Match}, S::Healthy, 0, 0},
      {"healthy + mismatch", 3, 2, {Match, Mismatch}, S::Mismatched, 0, 0},
      {"healthy + 1 failure", 3, 2, {Match, Failure}, S::Healthy, 1, 0},
      {"healthy + 2 failures", 3, 2, {Match, Failure, Failure}, S::Healthy, 2, 0},
      {"healthy + 3 failures", 3, 2, {Match, Failure, Failure, Failure}, S::Unhealthy, 3, 0},
      {"healthy + failure, threshold 1", 1, 2, {Match, Failure}, S::Unhealthy, 1, 0},
      {"healthy + failure + match", 3, 2, {Match, Failure, Match}, S::Healthy, 0, 0},
      {"healthy + detach", 3, 2, {Match, Detach}, S::Unhealthy, 3, 0},
      // From Unhealthy (detached) and Recovering.
      {"unhealthy + match", 3, 2, {Match, Detach, Match}, S::Recovering, 0, 1},
      {"unhealthy + match, threshold 1", 3, 1, {Match, Detach, Match}, S::Healthy, 0, 0},
      {"recovering + match", 3, 2, {Match, Detach, Match, Match}, S::Healthy, 0, 0},
      {"recovering + match, threshold 3", 3, 3, {Match, Detach, Match, Match}, S::Recovering, 0, 2},
      {"recovering + mismatch", 3, 2, {Match, Detach, Match, Mismatch}, S::Mismatched, 0, 0},
      {"recovering + failure", 3, 2, {Match, Detach, Match, Failure}, S::Unhealthy, 1, 0},
      {"recovering + detach", 3, 2, {Match, Detach, Match, Detach}, S::Unhealthy, 3, 0},
      {"unhealthy + mismatch", 3, 2, {Match, Detach, Mismatch}, S::Mismatched, 0, 0},
      {"unhealthy + failure", 3, 2, {Failure, Failure}, S::Unhealthy, 2, 0},
      {"unhealthy + failure after match",
       3,
       2,
       {Match, Detach, Match, Failure, Failure},
       S::Unhealthy,
       2,
       0},
      // From Mismatched.
      {"mismatched + match", 3, 2, {Mismatch, Match}, S::Healthy, 0, 0},
      {"mismatched + mismatch", 3, 2, {Mismatch, Mismatch}, S::Mismatched, 0, 0},
      {"mismatched + 2 failures", 3, 2, {Match, Mismatch, Failure, Failure}, S::Mismatched, 2, 0},
      {"mismatched + 3 failures",
       3,
       2,
       {Match, Mismatch, Failure, Failure, Failure},
       S::Unhealthy,
       3,
       0},
      {"mismatched + detach", 3, 2, {Match, Mismatch, Detach}, S::Unhealthy, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture f(config_with(c.unhealthy_threshold, c.recovery_threshold));
    f.pool->with_state([&](PoolState& state) {
      // With the reference set in advance, "new + mismatch" compares v2 against it; without one,
      // the first healthy status would become the reference, as the next test shows.
      state.cohort = CohortReference{healthy("x").target, healthy("x").versions};
      // Creates "n" in New with no owning stream; that is why "new + detach" changes nothing.
      ensure_node(state, "n", *f.clock);
    });
    for (Event event : c.events)
      apply(f, event);
    const NodeEntry node = f.node("n");
    EXPECT_EQ(node.state, c.state);
    EXPECT_EQ(node.consecutive_failures, c.failures);
    EXPECT_EQ(node.consecutive_successes, c.successes);
  }
}

// The first accepted healthy status becomes the reference. `b` has the same versions but an extra
// target key and is Mismatched, so targets are compared as well as versions.
TEST(NodeStateTest, FirstHealthyStatusSetsTheCohortReference) {
  PoolFixture f;
  ASSERT_TRUE(f.accept(healthy("a", "v7")));
  EXPECT_EQ(f.node("a").state, NodeState::Healthy);
  auto b = healthy("b", "v7");
  b.target["extra"] = "1";
  ASSERT_TRUE(f.accept(b, "conn-b"));
  EXPECT_EQ(f.node("b").state, NodeState::Mismatched);
  f.pool->with_state([](PoolState& state) {
    ASSERT_TRUE(state.cohort);
    EXPECT_EQ(state.cohort->versions, (proto::StringMap{{"app", "v7"}}));
    EXPECT_EQ(state.cohort->target, (proto::StringMap{{"image", "app:1"}}));
  });
}

// The failure count is set to the top by hand; one more failure must leave it there instead of
// wrapping to 0.
TEST(NodeStateTest, FailureCountSaturates) {
  PoolFixture f;
  ASSERT_TRUE(f.accept(unhealthy("n")));
  // Index 0 is "n", the only node in the table.
  f.pool->with_state([](PoolState& state) { state.nodes[0].consecutive_failures = UINT32_MAX; });
  ASSERT_TRUE(f.accept(unhealthy("n")));
  EXPECT_EQ(f.node("n").consecutive_failures, UINT32_MAX);
  EXPECT_EQ(f.node("n").state, NodeState::Unhealthy);
}

// An unhealthy status still refreshes the link: owner, `last_status_at`, and a cleared
// `detached_since`. It keeps the earlier worker count (4) and server instance ("server-1") and
// leaves `not_before` set. A later healthy status, even a mismatched one, clears `not_before` and
// takes the new capacity figures.
TEST(NodeStateTest, AcceptedStatusAttachesAndUnhealthyKeepsCapacity) {
  PoolFixture f;
  ASSERT_TRUE(f.accept(healthy("n")));
  f.advance(std::chrono::seconds(3));
  f.pool->with_state([&](PoolState& state) {
    state.nodes[0].not_before = *f.clock + std::chrono::seconds(1);
    state.nodes[0].detached_since = *f.clock;
  });
  auto sick = unhealthy("n");
  sick.worker_count = 0;
  sick.server_instance_id = "server-9";
  ASSERT_TRUE(f.accept(sick));
  NodeEntry node = f.node("n");
  EXPECT_EQ(node.control_connection_id, "conn-1");
  EXPECT_EQ(node.last_status_at, *f.clock);
  EXPECT_FALSE(node.detached_since);
  EXPECT_EQ(node.worker_count, 4u);
  EXPECT_EQ(node.server_instance_id, "server-1");
  EXPECT_TRUE(node.not_before); // only a healthy status ends a cool-down

  auto other = healthy("n", "v2");
  other.worker_count = 8;
  other.busy_workers = 8;
  ASSERT_TRUE(f.accept(other));
  node = f.node("n");
  EXPECT_EQ(node.state, NodeState::Mismatched);
  EXPECT_FALSE(node.not_before);
  EXPECT_EQ(node.worker_count, 8u);
  EXPECT_EQ(node.busy_workers, 8u);
}

// `change` edits a healthy status. `expected_node` is the id the stream has already reported and
// becomes `record_status`'s third argument. `refusal` is the exact error expected.
struct Refusal {
  const char* name;
  std::function<void(proto::SupervisorStatus&)> change;
  std::optional<std::string> expected_node;
  PoolError refusal;
};

// The cases with two faults fix part of the check order: an invalid identifier wins over a changed
// one, a changed identifier over a missing supervisor instance, and a superseded stream over bad
// capacity. Without an expected node, a status on conn-1 is not refused as superseded, so the
// later checks are reached.
TEST(RecordStatusTest, RefusalsInOrder) {
  // 200 bytes; the echoed identifier is cut to its first 64 and followed by "…".
  const std::string long_id(200, 'a');
  const auto id_rule = [](std::string text) {
    return PoolError{PoolErrorKind::InvalidNodeId, std::move(text)};
  };
  const auto refused = [](PoolErrorKind kind) { return PoolError{kind, {}}; };
  const Refusal cases[] = {
      {"identifier starts with a dash", [](auto& s) { s.node_id = "-bad"; }, std::nullopt,
       id_rule("invalid node identifier \"-bad\"")},
      {"identifier with a space", [](auto& s) { s.node_id = "a b"; }, std::nullopt,
       id_rule("invalid node identifier \"a b\"")},
      {"over-long identifier is cut", [&](auto& s) { s.node_id = long_id; }, std::nullopt,
       id_rule("invalid node identifier \"" + std::string(64, 'a') + "\"…")},
      {"invalid identifier before changed identifier", [](auto& s) { s.node_id = "x/y"; }, "n",
       id_rule("invalid node identifier \"x/y\"")},
      {"changed identifier", [](auto& s) { s.node_id = "m"; }, "n",
       refused(PoolErrorKind::NodeIdChanged)},
      {"changed identifier before missing supervisor",
       [](auto& s) {
         s.node_id = "m";
         s.supervisor_instance_id.clear();
       },
       "n", refused(PoolErrorKind::NodeIdChanged)},
      {"missing supervisor instance", [](auto& s) { s.supervisor_instance_id.clear(); },
       std::nullopt, refused(PoolErrorKind::MissingSupervisorInstance)},
      {"superseded before capacity", [](auto& s) { s.worker_count = 0; }, "n",
       refused(PoolErrorKind::Superseded)},
      {"missing server instance", [](auto& s) { s.server_instance_id.clear(); }, std::nullopt,
       refused(PoolErrorKind::MissingServerInstance)},
      {"no workers", [](auto& s) { s.worker_count = 0; }, std::nullopt,
       refused(PoolErrorKind::InvalidWorkerCapacity)},
      {"more busy than workers", [](auto& s) { s.busy_workers = 5; }, std::nullopt,
       refused(PoolErrorKind::InvalidWorkerCapacity)},
      {"stale health snapshot", [](auto& s) { s.health_age_millis = 5001; }, std::nullopt,
       refused(PoolErrorKind::StaleHealthSnapshot)},
      {"never probed", [](auto& s) { s.health_age_millis = UINT64_MAX; }, std::nullopt,
       refused(PoolErrorKind::StaleHealthSnapshot)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture f;
    // Node "n" is owned by another stream, so later statuses on conn-1 are superseded.
    ASSERT_TRUE(f.accept(healthy("n"), "conn-2"));
    const NodeEntry before = f.node("n");
    auto status = healthy("n");
    c.change(status);
    // Points into the case's own string, which outlives the `record_status` call.
    std::optional<std::string_view> expected;
    if (c.expected_node)
      expected = *c.expected_node;
    auto outcome = f.pool->record_status(status, "conn-1", expected);
    ASSERT_TRUE(std::holds_alternative<PoolError>(outcome));
    EXPECT_EQ(std::get<PoolError>(outcome), c.refusal);
    // A refusal leaves the table unchanged: still one node, with the same owner and the same last
    // status time.
    EXPECT_EQ(f.node_count(), 1u);
    EXPECT_EQ(f.node("n").control_connection_id, before.control_connection_id);
    EXPECT_EQ(f.node("n").last_status_at, before.last_status_at);
  }
}

TEST(RecordStatusTest, BinaryIdentifierIsEchoedEscapedAndCut) {
  PoolFixture f;
  auto status = healthy("n");
  status.node_id.assign(63, 'z');
  status.node_id.append("\xc3\xa9").append(100, '\x01');
  auto outcome = f.pool->record_status(status, "conn-1", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PoolError>(outcome));
  // Cut at 64 bytes, backing off so the two-byte character at bytes 63-64 is not split.
  EXPECT_EQ(std::get<PoolError>(outcome),
            (PoolError{PoolErrorKind::InvalidNodeId,
                       "invalid node identifier \"" + std::string(63, 'z') + "\"…"}));

  status.node_id = std::string(100, '\x01');
  outcome = f.pool->record_status(status, "conn-1", std::nullopt);
  std::string escaped;
  for (int i = 0; i < 64; ++i)
    escaped += "\\u{1}";
  ASSERT_TRUE(std::holds_alternative<PoolError>(outcome));
  EXPECT_EQ(
      std::get<PoolError>(outcome),
      (PoolError{PoolErrorKind::InvalidNodeId, "invalid node identifier \"" + escaped + "\"…"}));
}

// The first two changes sit exactly on the limits (busy equal to 4 workers, age 5000 ms), one step
// below the refused cases 5 and 5001.
TEST(RecordStatusTest, AcceptedLimits) {
  const std::function<void(proto::SupervisorStatus&)> changes[] = {
      [](auto& s) { s.busy_workers = 4; },
      [](auto& s) { s.health_age_millis = 5000; },
      [](auto& s) {
        // An unhealthy status passes even with no workers, more busy than workers, no server
        // instance and a never-probed age, so those checks apply only to healthy statuses.
        s.server_healthy = false;
        s.worker_count = 0;
        s.busy_workers = 9;
        s.server_instance_id.clear();
        s.health_age_millis = UINT64_MAX;
      },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    PoolFixture f;
    auto status = healthy("n");
    changes[i](status);
    auto outcome = f.pool->record_status(status, "conn-1", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome), "n");
  }
}

// This setting gives a limit of 2500 ms: an age of 2500 is accepted and 2501 is refused.
TEST(RecordStatusTest, StaleLimitFollowsMaxStatusAge) {
  RouterConfig config;
  config.max_status_age = {2, 500'000'000};
  PoolFixture f(config);
  auto status = healthy("n");
  status.health_age_millis = 2500;
  EXPECT_TRUE(f.accept(status));
  status.health_age_millis = 2501;
  EXPECT_FALSE(f.accept(status));
}

// With an expected node, a status is accepted only from the stream that owns that node; once "new"
// has taken over, "old" is refused as Superseded.
TEST(RecordStatusTest, LaterStatusNeedsTheOwningStream) {
  PoolFixture f;
  ASSERT_TRUE(f.accept(healthy("n"), "old"));
  EXPECT_TRUE(std::holds_alternative<std::string>(
      f.pool->record_status(healthy("n"), "old", std::string_view("n"))));
  ASSERT_TRUE(f.accept(healthy("n"), "new"));
  auto refused = f.pool->record_status(healthy("n"), "old", std::string_view("n"));
  ASSERT_TRUE(std::holds_alternative<PoolError>(refused));
  EXPECT_EQ(std::get<PoolError>(refused).kind, PoolErrorKind::Superseded);
  // The old stream's detach does not touch the node the new one owns.
  f.pool->detach_supervisor("n", "old");
  EXPECT_EQ(f.node("n").control_connection_id, "new");
  EXPECT_EQ(f.node("n").state, NodeState::Healthy);
  // A later status for a node that was removed meanwhile is refused as well.
  auto gone = f.pool->record_status(healthy("q"), "new", std::string_view("q"));
  ASSERT_TRUE(std::holds_alternative<PoolError>(gone));
  EXPECT_EQ(std::get<PoolError>(gone).kind, PoolErrorKind::Superseded);
  EXPECT_FALSE(f.has_node("q"));
}

TEST(RecordStatusTest, TakeOverLogsOnce) {
  // Counts only the take-over lines for node "n", so other log output does not change the count.
  const auto takeovers = [](const log::Capture& capture) {
    const auto lines = capture.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("ostrel::router::pool: replaced stale supervisor control connection "
                       "node=\"n\"") != std::string::npos;
    });
  };
  log::Capture capture;
  PoolFixture f;
  ASSERT_TRUE(f.accept(healthy("n"), "a")); // new node: no event
  ASSERT_TRUE(f.accept(healthy("n"), "a")); // same stream again: no event
  EXPECT_EQ(takeovers(capture), 0);
  ASSERT_TRUE(f.accept(healthy("n"), "b")); // take-over
  EXPECT_EQ(takeovers(capture), 1);
  EXPECT_TRUE(std::holds_alternative<std::string>(
      f.pool->record_status(healthy("n"), "b", std::string_view("n"))));
  f.pool->detach_supervisor("n", "b");
  // After a detach the node has no owner, so a status on another stream is an attach, not a
  // take-over.
  ASSERT_TRUE(f.accept(healthy("n"), "c")); // detached node: no event
  EXPECT_EQ(takeovers(capture), 1);
}

} // namespace
} // namespace ostrel::router::pool
