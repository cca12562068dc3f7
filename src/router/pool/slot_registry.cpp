// Slot registration, removal and the clean end of a lease.

#include "lib/error.hpp"
#include "lib/log.hpp"
#include "lib/node_id.hpp"
#include "router/pool/data_slot.hpp"
#include "router/pool/node_pool.hpp"
#include "router/pool/slot_guard.hpp"

#include <algorithm>

namespace ostrel::router::pool {

namespace {

constexpr std::string_view POOL_TARGET = "ostrel::router::pool";

void register_slot_event(std::string_view node_id, std::string_view slot_id) {
  OSTREL_INFO(POOL_TARGET, "registered outbound data slot", log::text("node", node_id),
              log::text("slot", slot_id));
}

NodeEntry* find_node(PoolState& state, const std::string& node_id) {
  auto it = state.index.find(node_id);
  return it == state.index.end() ? nullptr : &state.nodes[it->second];
}

NodeEntry* find_node(PoolState& state, std::string_view node_id) {
  return find_node(state, std::string(node_id));
}

} // namespace

std::optional<PoolError> NodePool::register_slot(std::shared_ptr<DataSlot> slot,
                                                 std::string_view server_instance_id) {
  if (auto refused = check_node_id(slot->node_id()))
    return refused;
  if (server_instance_id.empty() || slot->slot_id().empty())
    return PoolError{PoolErrorKind::MissingSlotIdentity, {}};
  {
    std::lock_guard lock(mutex_);
    const std::size_t position = ensure_node(state_, slot->node_id(), now());
    NodeEntry& node = state_.nodes[position];
    if (!node.server_instance_id.empty() && node.server_instance_id != server_instance_id)
      return PoolError{PoolErrorKind::ServerInstanceMismatch, {}};
    if (node.slots.contains(slot->slot_id()))
      return PoolError{PoolErrorKind::DuplicateSlot, {}};
    if (node.server_instance_id.empty()) {
      node.server_instance_id = std::string(server_instance_id);
      ++node.server_generation;
    }
    slot->set_server_generation(node.server_generation);
    node.idle_slots.push_back(slot->slot_id());
    node.slots.emplace(slot->slot_id(), slot);
    register_slot_event(node.node_id, slot->slot_id());
  }
  notify_.notify_waiters();
  return std::nullopt;
}

void NodePool::remove_slot(std::string_view node_id, std::string_view slot_id,
                           SlotConnectionId connection_id, std::string_view reason) {
  std::shared_ptr<DataSlot> removed;
  {
    std::lock_guard lock(mutex_);
    NodeEntry* node = find_node(state_, node_id);
    if (node == nullptr)
      return;
    auto it = node->slots.find(std::string(slot_id));
    if (it == node->slots.end() || it->second->connection_id() != connection_id)
      return;
    removed = std::move(it->second);
    node->slots.erase(it);
    removed->close(reason);
    std::erase(node->idle_slots, slot_id);
  }
  notify_.notify_waiters();
}

void NodePool::release_slot(const SlotGuard& lease) {
  {
    std::lock_guard lock(mutex_);
    NodeEntry* node = find_node(state_, lease.node_id());
    if (node == nullptr)
      return;
    if (node->in_flight > 0)
      --node->in_flight;
    const auto& slot = lease.slot();
    auto it = node->slots.find(slot->slot_id());
    if (it != node->slots.end() && it->second->connection_id() == slot->connection_id() &&
        !slot->is_closed() && node->server_generation == slot->server_generation())
      node->idle_slots.push_back(slot->slot_id());
  }
  notify_.notify_one();
}

} // namespace ostrel::router::pool
