/*
 * Tests the node-selection helpers. eligible_nodes filters a node list by state, attachment, idle
 * slots and cool-down. choose_power_of_two compares two drawn candidates by load per worker, and
 * on a tie prefers the one picked less recently. uniform_index maps a 64-bit draw onto an index
 * range. Draws replays scripted values in order and counts how many the chooser consumed.
 */
#include "router/pool/slot_choice.hpp"

#include <deque>
#include <gtest/gtest.h>
#include <limits>

namespace ostrel::router::pool {
namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
const Instant NOW = Instant{} + std::chrono::hours(2);

// The node passes every rule, so each case below breaks exactly one.
NodeEntry eligible(std::string id) {
  NodeEntry node;
  node.node_id = std::move(id);
  node.state = NodeState::Healthy;
  node.control_connection_id = "control";
  node.idle_slots.push_back("s1");
  node.worker_count = 4;
  return node;
}

TEST(EligibleNodes, EachRuleTakesANodeOut) {
  struct Case {
    const char* name;
    std::function<void(NodeEntry&)> change;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"healthy, attached, idle", [](NodeEntry&) {}, true},
      {"new", [](NodeEntry& n) { n.state = NodeState::New; }, false},
      {"recovering", [](NodeEntry& n) { n.state = NodeState::Recovering; }, false},
      {"mismatched", [](NodeEntry& n) { n.state = NodeState::Mismatched; }, false},
      {"unhealthy", [](NodeEntry& n) { n.state = NodeState::Unhealthy; }, false},
      {"detached", [](NodeEntry& n) { n.control_connection_id.reset(); }, false},
      {"no idle slot", [](NodeEntry& n) { n.idle_slots.clear(); }, false},
      {"cooling down", [](NodeEntry& n) { n.not_before = NOW + std::chrono::nanoseconds(1); },
       false},
      {"cool-down ends now", [](NodeEntry& n) { n.not_before = NOW; }, true},
      {"cool-down over", [](NodeEntry& n) { n.not_before = NOW - std::chrono::seconds(1); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the middle node changes, so a and c always remain and the result shows whether b passes
    // and that order is kept.
    std::vector<NodeEntry> nodes{eligible("a"), eligible("b"), eligible("c")};
    c.change(nodes[1]);
    const auto expected =
        c.eligible ? std::vector<std::size_t>{0, 1, 2} : std::vector<std::size_t>{0, 2};
    const auto got = eligible_nodes(nodes, NOW);
    EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.end()), expected);
  }
}

// Scripted draws, counted.
struct Draws {
  // Values are consumed from the front; once they run out, each draw returns 0.
  std::deque<std::uint64_t> values;
  int count = 0;
  // The lambda captures this, so the Draws object must outlive every call to the returned
  // function.
  std::function<std::uint64_t()> fn() {
    return [this] {
      ++count;
      auto v = values.empty() ? 0 : values.front();
      if (!values.empty())
        values.pop_front();
      return v;
    };
  }
};

TEST(ChoosePowerOfTwo, SingleCandidateTakesNoDraw) {
  std::vector<NodeEntry> nodes{eligible("a"), eligible("b")};
  Draws draws;
  const std::vector<std::size_t> one{1};
  // A single candidate is returned without any draw.
  EXPECT_EQ(choose_power_of_two(nodes, one, draws.fn()), 1u);
  EXPECT_EQ(draws.count, 0);
}

TEST(ChoosePowerOfTwo, TwoCandidatesAreAlwaysBothCompared) {
  // Equal loads and picks: the first draw wins, so the result shows which node it was.
  std::vector<NodeEntry> nodes{eligible("a"), eligible("b"), eligible("c")};
  const std::vector<std::size_t> two{0, 2};
  // Only the first value decides, because loads and picks are equal: a value below 2^63 selects
  // position 0 (node 0) and 2^63 or above selects position 1 (node 2), whatever the second value
  // is.
  for (auto [first, second, expected] : {std::tuple{0ull, 0ull, 0u},
                                         {0ull, MAX, 0u},
                                         {MAX, 0ull, 2u},
                                         {MAX, MAX, 2u},
                                         {MAX / 2 + 1, 7ull, 2u}}) {
    Draws draws{{first, second}};
    EXPECT_EQ(choose_power_of_two(nodes, two, draws.fn()), expected);
    // Both values are drawn even when the first already decides the tie.
    EXPECT_EQ(draws.count, 2);
  }
}

TEST(ChoosePowerOfTwo, DrawsAreUniformOverTheRange) {
  // The expected indexes match floor(v × n / 2^64). For n = 3, MAX/3 times 3 is 2^64 − 1, still
  // index 0, and one more crosses into index 1.
  EXPECT_EQ(uniform_index(0, 3), 0u);
  EXPECT_EQ(uniform_index(MAX, 3), 2u);
  EXPECT_EQ(uniform_index(MAX / 3, 3), 0u);
  EXPECT_EQ(uniform_index(MAX / 3 + 1, 3), 1u);
  EXPECT_EQ(uniform_index(MAX, 1), 0u);
}

TEST(ChoosePowerOfTwo, LowerLoadPerWorkerWins) {
  // Draws of 0 make the first candidate A and the second B.
  struct Side {
    // Load counts the larger of busy and in_flight, divided by workers. For example, in "in flight
    // above busy counts" A has 5/10 and B has 4/10, so B wins.
    std::uint64_t workers, busy, in_flight, last_pick;
  };
  struct Case {
    const char* name;
    Side a, b;
    bool b_wins;
  };
  // 2^63, so half/MAX lies just above one half, while (half − 1)/(MAX − 1) is exactly one half.
  const std::uint64_t half = std::uint64_t{1} << 63;
  const std::vector<Case> cases = {
      {"B less busy", {4, 2, 0, 0}, {4, 1, 0, 0}, true},
      {"A less busy", {4, 1, 0, 0}, {4, 2, 0, 0}, false},
      {"per worker, not absolute", {8, 3, 0, 0}, {2, 1, 0, 0}, false},
      {"in flight above busy counts", {10, 3, 5, 0}, {10, 4, 0, 0}, true},
      {"busy above in flight counts", {10, 5, 3, 0}, {10, 4, 0, 0}, true},
      // With capacity 0 B's product would be 0 and B would win; as 1 the two tie.
      {"zero workers count as one", {0, 0, 1, 0}, {1, 0, 1, 0}, false},
      // Products beyond 64 bits: A is just above one half per worker, B exactly one half.
      {"exact wide products", {MAX, half, 0, 0}, {MAX - 1, half - 1, 0, 0}, true},
      {"exact wide products, reversed", {MAX - 1, half - 1, 0, 0}, {MAX, half, 0, 0}, false},
      {"tie: B picked less recently", {4, 1, 0, 5}, {4, 1, 0, 3}, true},
      {"tie: A never picked", {4, 1, 0, 0}, {4, 1, 0, 3}, false},
      {"tie: B never picked", {4, 1, 0, 3}, {4, 1, 0, 0}, true},
      {"tie: equal picks, first draw wins", {4, 1, 0, 3}, {4, 1, 0, 3}, false},
      {"tie: both idle", {4, 0, 0, 9}, {2, 0, 0, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NodeEntry> nodes{eligible("a"), eligible("b")};
    for (auto [node, side] : {std::pair{&nodes[0], c.a}, {&nodes[1], c.b}}) {
      node->worker_count = side.workers;
      node->busy_workers = side.busy;
      node->in_flight = side.in_flight;
      node->last_pick = side.last_pick;
    }
    Draws draws{{0, 0}};
    const std::vector<std::size_t> both{0, 1};
    EXPECT_EQ(choose_power_of_two(nodes, both, draws.fn()), c.b_wins ? 1u : 0u);
  }
}

} // namespace
} // namespace ostrel::router::pool
