/*
 * Tests when the pool closes a node's data slots. Instance changes and retention removal close
 * every slot. First identifiers, a server change in an unhealthy status, and a supervisor detach
 * close none. add_slot places a real slot straight into a node's tables as idle. expect_closed
 * checks the slot's close reason and the UNAVAILABLE status queued for the outbound reader.
 */
#include "pool_fixture.hpp"
#include "router/pool/data_slot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace ostrel::router::pool {
namespace {

using namespace std::chrono_literals;
using test::healthy;
using test::PoolFixture;
using test::unhealthy;

// Puts a real slot into the node's tables, idle.
SlotEnds add_slot(PoolFixture& f, const std::string& node_id, const std::string& slot_id) {
  // The slot is written into the tables directly instead of through register_slot, so no
  // identifier or instance checks apply.
  auto ends = make_data_slot(node_id, slot_id, new_slot_connection_id());
  f.pool->with_state([&](PoolState& state) {
    NodeEntry& node = state.nodes.at(state.index.at(node_id));
    node.slots.emplace(slot_id, ends.slot);
    node.idle_slots.push_back(slot_id);
  });
  return ends;
}

// The slot was closed with `reason`, and the stream's reader was offered UNAVAILABLE with it.
void expect_closed(SlotEnds& ends, const std::string& reason) {
  EXPECT_EQ(ends.slot->close_reason(), reason);
  // The first item still queued on the outbound side must be the closing status carrying the
  // reason.
  auto item = ends.outbound.try_recv();
  ASSERT_TRUE(item);
  ASSERT_TRUE(std::holds_alternative<grpc::Status>(*item));
  EXPECT_EQ(std::get<grpc::Status>(*item), grpc::make_status(grpc::Code::Unavailable, reason));
}

TEST(SlotClosingTest, InstanceChangesCloseEverySlot) {
  struct Case {
    const char* name;
    proto::SupervisorStatus next;
    const char* reason;
  };
  // Each variant differs from the first status in one instance id only.
  auto new_server = healthy("n");
  new_server.server_instance_id = "server-2";
  auto new_supervisor_healthy = healthy("n");
  new_supervisor_healthy.supervisor_instance_id = "supervisor-2";
  auto new_supervisor_unhealthy = unhealthy("n");
  new_supervisor_unhealthy.supervisor_instance_id = "supervisor-2";
  const Case cases[] = {
      {"server instance", new_server, "Ostrel Server instance changed"},
      {"supervisor instance, healthy", new_supervisor_healthy, "Ostrel Server instance changed"},
      {"supervisor instance, unhealthy", new_supervisor_unhealthy, "supervisor instance changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture f;
    ASSERT_TRUE(f.accept(healthy("n")));
    auto idle = add_slot(f, "n", "s1");
    auto leased = add_slot(f, "n", "s2");
    f.pool->with_state([](PoolState& state) {
      // Dropping s2 from the idle queue and counting one request makes s2 look leased.
      state.nodes[0].idle_slots.pop_back();
      state.nodes[0].in_flight = 1;
    });
    ASSERT_TRUE(f.accept(c.next));
    const NodeEntry node = f.node("n");
    EXPECT_TRUE(node.slots.empty());
    EXPECT_TRUE(node.idle_slots.empty());
    // The in-flight count survives, even though the leased slot was closed.
    EXPECT_EQ(node.in_flight, 1u);
    expect_closed(idle, c.reason);
    expect_closed(leased, c.reason);
  }
}

TEST(SlotClosingTest, FirstIdentifiersAndUnhealthyServerChangeCloseNothing) {
  PoolFixture f;
  // The node starts with no status, so the next two accepts set its first identifiers.
  f.pool->with_state([&](PoolState& state) { ensure_node(state, "n", *f.clock); });
  auto slot = add_slot(f, "n", "s1");
  ASSERT_TRUE(f.accept(unhealthy("n"))); // first supervisor instance
  ASSERT_TRUE(f.accept(healthy("n")));   // first server instance
  auto other_server = unhealthy("n");
  other_server.server_instance_id = "server-2"; // ignored: the status is unhealthy
  ASSERT_TRUE(f.accept(other_server));
  EXPECT_FALSE(slot.slot->is_closed());
  EXPECT_EQ(f.node("n").idle_slots.size(), 1u);
  // The unhealthy status's server-2 was not adopted.
  EXPECT_EQ(f.node("n").server_instance_id, "server-1");
}

TEST(SlotClosingTest, RetentionClosesRemainingSlots) {
  PoolFixture f;
  f.pool->with_state([&](PoolState& state) { ensure_node(state, "n", *f.clock); });
  auto first = add_slot(f, "n", "s1");
  auto second = add_slot(f, "n", "s2");
  // A full outbound queue only loses the offered status; the close reason still arrives.
  ASSERT_TRUE(second.slot->offer(proto::SlotFrame{}));
  ASSERT_TRUE(second.slot->offer(proto::SlotFrame{}));
  f.advance(600s);
  f.pool->run_maintenance_pass();
  EXPECT_FALSE(f.has_node("n"));
  expect_closed(first, "node retention expired");
  // Only the close reason is checked here, because the full queue lost the offered status.
  EXPECT_EQ(second.slot->close_reason(), "node retention expired");
}

TEST(SlotClosingTest, DetachKeepsSlotsAndNonOwnerWakesNobody) {
  PoolFixture f;
  ASSERT_TRUE(f.accept(healthy("n")));
  auto slot = add_slot(f, "n", "s1");
  auto waiter = f.pool->notify().waiter();
  // Neither a foreign connection id nor an unknown node detaches anything.
  f.pool->detach_supervisor("n", "someone-else");
  f.pool->detach_supervisor("unknown", "conn-1");
  EXPECT_EQ(f.node("n").control_connection_id, "conn-1");

  boost::asio::io_context io;
  bool woken = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await waiter.wait();
        woken = true;
      },
      boost::asio::detached);
  io.poll();
  EXPECT_FALSE(woken);
  // Only the owning connection's detach wakes the waiter and marks the node Unhealthy, and its
  // slot stays open and idle.
  f.pool->detach_supervisor("n", "conn-1");
  io.poll();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(slot.slot->is_closed());
  EXPECT_EQ(f.node("n").idle_slots.size(), 1u);
  EXPECT_EQ(f.node("n").state, NodeState::Unhealthy);
}

} // namespace
} // namespace ostrel::router::pool
