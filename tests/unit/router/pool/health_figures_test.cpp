// The figures GET /health reports, read from node tables set up directly.

#include "pool_fixture.hpp"
#include "router/pool/data_slot.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

namespace ostrel::router::pool {
namespace {

using namespace std::chrono_literals;
using test::healthy;
using test::PoolFixture;

// Lets the last case check that a node with MAX in-flight plus one with 1 gives MAX rather than
// wrapping round.
constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();

// Each field becomes one field of a `NodeEntry` in `build`. The builder methods return changed
// copies, so cases can be chained, as in `node(2, 1).cooling_until(1s)`.
struct NodeSetup {
  NodeState state = NodeState::Healthy;
  std::size_t slots = 0;
  bool control = true;
  std::uint64_t in_flight = 0;
  // The cool-down's end, relative to the pool's clock; none when absent.
  std::optional<std::chrono::seconds> cool_down_ends;

  NodeSetup in_state(NodeState s) const {
    auto copy = *this;
    copy.state = s;
    return copy;
  }
  NodeSetup without_control() const {
    auto copy = *this;
    copy.control = false;
    return copy;
  }
  NodeSetup cooling_until(std::chrono::seconds end) const {
    auto copy = *this;
    copy.cool_down_ends = end;
    return copy;
  }
};

// A Healthy node with a control stream, `slots` connected slots and `in_flight` leases.
NodeSetup node(std::size_t slots, std::uint64_t in_flight = 0) {
  NodeSetup setup;
  setup.slots = slots;
  setup.in_flight = in_flight;
  return setup;
}

// Adds the nodes as set up; the slots are kept alive by the table.
void build(PoolFixture& f, const std::vector<NodeSetup>& nodes) {
  f.pool->with_state([&](PoolState& state) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const NodeSetup& setup = nodes[i];
      // Nodes are named by position: n0, n1, and so on. `ensure_node` returns the node's index
      // into `state.nodes`.
      const std::string id = "n" + std::to_string(i);
      NodeEntry& node = state.nodes[ensure_node(state, id, *f.clock)];
      node.state = setup.state;
      // A control stream is shown by a set connection id and a cleared `detached_since`;
      // `without_control()` leaves both as `ensure_node` left them.
      if (setup.control) {
        node.control_connection_id = "control-" + id;
        node.detached_since.reset();
      }
      node.in_flight = setup.in_flight;
      // The offset is added to the pool clock. With 0s the cool-down ends exactly at the snapshot
      // instant, and the table counts that as over (capacity 2); with -1s it lies in the past.
      if (setup.cool_down_ends)
        node.not_before = *f.clock + *setup.cool_down_ends;
      for (std::size_t s = 0; s < setup.slots; ++s) {
        const std::string slot_id = "s" + std::to_string(s);
        // Slot ids start again at s0 for every node, because each node has its own slot map.
        auto ends = make_data_slot(id, slot_id, new_slot_connection_id());
        node.slots.emplace(slot_id, std::move(ends.slot));
      }
    }
  });
}

// From the table: capacity counts the connected slots of Healthy nodes that have a control stream
// and no cool-down still running, busy slots included. `requests_in_progress` adds up `in_flight`
// over every node in any state. `ok` needs a Healthy node with at least one slot. For example,
// "qualifying nodes add up" gives 2 + 3 = 5 slots (the Unhealthy node's 5 are left out) and 0 + 2
// + 0 = 2 requests.
TEST(HealthFiguresTest, NodeTableFigures) {
  struct Case {
    const char* name;
    std::vector<NodeSetup> nodes;
    bool ok;
    std::uint64_t request_capacity;
    std::uint64_t requests_in_progress;
  };
  const Case cases[] = {
      {"empty table", {}, false, 0, 0},
      {"healthy node with two slots, one busy", {node(2, 1)}, true, 2, 1},
      {"cooling down keeps ok but offers nothing", {node(2, 1).cooling_until(1s)}, true, 0, 1},
      {"cool-down ending at the snapshot instant", {node(2).cooling_until(0s)}, true, 2, 0},
      {"cool-down over", {node(2).cooling_until(-1s)}, true, 2, 0},
      {"healthy node without slots", {node(0)}, false, 0, 0},
      {"healthy node without a control stream", {node(2).without_control()}, true, 0, 0},
      {"other states count only their requests",
       {node(1, 1).in_state(NodeState::New), node(1, 2).in_state(NodeState::Recovering),
        node(1, 3).in_state(NodeState::Mismatched), node(1, 4).in_state(NodeState::Unhealthy)},
       false,
       0,
       10},
      {"qualifying nodes add up",
       {node(2), node(3, 2), node(5).in_state(NodeState::Unhealthy)},
       true,
       5,
       2},
      {"requests in progress saturate", {node(1, MAX), node(1, 1)}, true, 2, MAX},
  };
  // Each case builds a fresh fixture so no nodes carry over. Waiting, target and versions stay
  // empty because no permit is held and no status was accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture f;
    build(f, c.nodes);
    const HealthFigures figures = f.pool->health_figures();
    EXPECT_EQ(figures.ok, c.ok);
    EXPECT_EQ(figures.request_capacity, c.request_capacity);
    EXPECT_EQ(figures.requests_in_progress, c.requests_in_progress);
    EXPECT_EQ(figures.requests_waiting, 0u);
    EXPECT_TRUE(figures.target.empty());
    EXPECT_TRUE(figures.versions.empty());
  }
}

// `requests_waiting` equals the queue permits currently held; clearing the vector returns them and
// the figure drops to 0.
TEST(HealthFiguresTest, RequestsWaitingAreTheHeldQueuePermits) {
  PoolFixture f;
  std::vector<lib::Permit> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(*f.pool->queue()->try_acquire());
  EXPECT_EQ(f.pool->health_figures().requests_waiting, 3u);
  held.clear();
  EXPECT_EQ(f.pool->health_figures().requests_waiting, 0u);
}

// Target and versions are copied from the accepted status. `ok` stays false because accepting a
// status adds no slots.
TEST(HealthFiguresTest, CohortReferenceIsCopied) {
  PoolFixture f;
  auto status = healthy("n");
  status.target = {{"zone", "b"}, {"image", "app:1"}};
  status.versions = {{"app", "v1"}, {"lib", "2"}};
  ASSERT_TRUE(f.accept(status));
  const HealthFigures figures = f.pool->health_figures();
  EXPECT_EQ(figures.target, status.target);
  EXPECT_EQ(figures.versions, status.versions);
  EXPECT_FALSE(figures.ok) << "a healthy node without slots takes no request";
}

} // namespace
} // namespace ostrel::router::pool
