/*
 * Tests slot registration with NodePool::register_slot and removal with remove_slot. Bad
 * identifiers are refused before any node exists. An unknown node is created in the New state and
 * adopts the slot's server instance. A second instance or a duplicate slot id is refused, and a
 * removed slot's id can be used again. RegistryTest builds each slot with make_data_slot and keeps
 * it in `kept`, so tests can later read its connection id and close reason by registration order.
 */
#include "lib/log.hpp"
#include "router/pool/data_slot.hpp"
#include "slots_fixture.hpp"

namespace ostrel::router::pool::testing {
namespace {

class RegistryTest : public PoolFixture {
protected:
  std::optional<PoolError> register_new(std::string node, std::string instance,
                                        std::string slot_id) {
    auto ends = make_data_slot(std::move(node), std::move(slot_id), new_slot_connection_id());
    // Holding the slot keeps it alive after registration and lets later steps pass its connection
    // id to remove_slot.
    kept.push_back(ends.slot);
    return pool->register_slot(ends.slot, instance);
  }
  std::size_t node_count() {
    return pool->with_state([](PoolState& s) { return s.nodes.size(); });
  }
  std::vector<std::shared_ptr<DataSlot>> kept;
};

TEST_F(RegistryTest, RefusedBeforeAnyNodeIsCreated) {
  struct Case {
    std::string node, instance, slot;
    PoolError refusal;
  };
  const auto id_rule = [](std::string text) {
    return PoolError{PoolErrorKind::InvalidNodeId, std::move(text)};
  };
  const PoolError missing{PoolErrorKind::MissingSlotIdentity, {}};
  // 70 characters exceed the quoted limit: the refusal shows only the first 64 'a's, then an
  // ellipsis.
  const std::string long_id(70, 'a');
  const std::vector<Case> cases = {
      {"", "i", "s", id_rule("invalid node identifier \"\"")},
      {"bad id", "i", "s", id_rule("invalid node identifier \"bad id\"")},
      {"-n", "i", "s", id_rule("invalid node identifier \"-n\"")},
      {long_id, "i", "s", id_rule("invalid node identifier \"" + std::string(64, 'a') + "\"…")},
      // The identifier rule comes first, then the two other identifiers.
      {"bad id", "", "", id_rule("invalid node identifier \"bad id\"")},
      {"n1", "", "s", missing},
      {"n1", "i", "", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node + "/" + c.instance + "/" + c.slot);
    EXPECT_EQ(register_new(c.node, c.instance, c.slot), c.refusal);
    // Every refusal leaves the pool without nodes, so validation happens before ensure-style
    // creation.
    EXPECT_EQ(node_count(), 0u);
  }
}

TEST_F(RegistryTest, UnknownNodeIsCreatedAndAdoptsTheSlotsInstance) {
  log::Capture capture;
  // register_new returns no error on success, so ASSERT_FALSE means the slot was accepted.
  ASSERT_FALSE(register_new("n1", "inst-1", "s1"));
  auto node = read_node<NodeEntry>("n1", [](NodeEntry& n) { return n; });
  EXPECT_EQ(node.state, NodeState::New);
  EXPECT_FALSE(node.control_connection_id);
  EXPECT_EQ(node.server_instance_id, "inst-1");
  EXPECT_EQ(node.idle_slots, std::deque<std::string>{"s1"});
  EXPECT_TRUE(node.slots.contains("s1"));
  // The idle slot exists, but a New node takes no request, so acquire_slot finds nothing.
  EXPECT_FALSE(pool->acquire_slot(std::nullopt, "r")) << "a New node takes no request";

  const auto lines = capture.lines();
  // Registration logs exactly one line, an INFO line naming the node and slot.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO ostrel::router::pool: registered outbound data slot "
                          "node=\"n1\" slot=\"s1\""),
            std::string::npos)
      << lines[0];
}

TEST_F(RegistryTest, OtherInstanceAndDuplicateSlotAreRefused) {
  ASSERT_FALSE(register_new("n1", "inst-1", "s1"));
  // inst-2 differs from the inst-1 the node adopted, so the slot is refused.
  EXPECT_EQ(register_new("n1", "inst-2", "s2"),
            (PoolError{PoolErrorKind::ServerInstanceMismatch, {}}));
  // s1 is still registered on n1, so the same id is refused even from the same instance.
  EXPECT_EQ(register_new("n1", "inst-1", "s1"), (PoolError{PoolErrorKind::DuplicateSlot, {}}));
  ASSERT_FALSE(register_new("n1", "inst-1", "s2"));
  // Idle slots queue in registration order.
  EXPECT_EQ(idle("n1"), (std::deque<std::string>{"s1", "s2"}));

  // Once the first s1 has left, its identifier is accepted again.
  pool->remove_slot("n1", "s1", kept[0]->connection_id(), "outbound data stream ended");
  EXPECT_EQ(kept[0]->close_reason(), "outbound data stream ended");
  EXPECT_EQ(idle("n1"), std::deque<std::string>{"s2"});
  ASSERT_FALSE(register_new("n1", "inst-1", "s1"));
  // The re-registered s1 goes behind s2, not back to its old place.
  EXPECT_EQ(idle("n1"), (std::deque<std::string>{"s2", "s1"}));
}

TEST_F(RegistryTest, RegistrationAndRemovalWakeEveryWait) {
  // Round 0 registers s1 and round 1 removes it, each with three fresh waiters, so both actions
  // must wake all of them.
  for (int round = 0; round < 2; ++round) {
    auto waits = waiters(3);
    if (round == 0)
      ASSERT_FALSE(register_new("n1", "inst-1", "s1"));
    else
      pool->remove_slot("n1", "s1", kept[0]->connection_id(), "gone");
    EXPECT_EQ(woken(waits), 3);
  }
}

} // namespace
} // namespace ostrel::router::pool::testing
