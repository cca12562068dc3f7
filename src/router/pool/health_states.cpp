// Status application, the node state table, detaching and slot closing.

#include "lib/error.hpp"
#include "lib/log.hpp"
#include "lib/node_id.hpp"
#include "router/pool/data_slot.hpp"
#include "router/pool/node_pool.hpp"

#include <limits>

namespace ostrel::router::pool {

namespace {

constexpr std::string_view POOL_TARGET = "ostrel::router::pool";
constexpr std::size_t ECHOED_ID_BYTES = 64;

// Stops at the maximum instead of wrapping, so a very long streak never falls back to 0 and drops
// below a threshold.
void saturating_increment(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max())
    ++counter;
}

// A status matches only when both its target and its versions equal the cohort reference's.
bool matches(const CohortReference& cohort, const proto::SupervisorStatus& status) {
  return status.target == cohort.target && status.versions == cohort.versions;
}

void record_status_event(std::string_view node_id) {
  OSTREL_INFO(POOL_TARGET, "replaced stale supervisor control connection",
              log::text("node", node_id));
}

} // namespace

// The identifier rule's text, with a peer's over-long identifier cut so the answer stays
// short: at most 64 bytes are echoed (never splitting a UTF-8 sequence), then "…".
std::optional<PoolError> check_node_id(std::string_view node_id) {
  try {
    lib::validate_node_id(node_id);
    return std::nullopt;
  } catch (const lib::Error& error) {
    if (node_id.size() <= ECHOED_ID_BYTES)
      return PoolError{PoolErrorKind::InvalidNodeId, error.what()};
    // The identifier is longer than 64 bytes here, so byte 64 exists. While it is a UTF-8
    // continuation byte (10xxxxxx), the cut moves back, at most three times. Example: a 3-byte
    // character at bytes 63–65 gives cut 63, so only the first 63 bytes are echoed.
    std::size_t cut = ECHOED_ID_BYTES;
    for (int i = 0; i < 3 && (static_cast<unsigned char>(node_id[cut]) & 0xC0) == 0x80; ++i)
      --cut;
    return PoolError{PoolErrorKind::InvalidNodeId,
                     "invalid node identifier " + lib::debug_quoted(node_id.substr(0, cut)) + "…"};
  }
}

void apply_success(const RouterConfig& config, PoolState& state, std::size_t position,
                   const proto::SupervisorStatus& status) {
  // The first healthy status ever recorded fixes the cohort reference. Every later status from any
  // node is compared against it, and nothing here replaces it.
  if (!state.cohort)
    state.cohort = CohortReference{status.target, status.versions};
  const bool matching = matches(*state.cohort, status);
  NodeEntry& node = state.nodes[position];

  // A change counts only against an instance already known; the first status after an empty
  // identifier closes no slots.
  const bool server_changed =
      !node.server_instance_id.empty() && node.server_instance_id != status.server_instance_id;
  const bool supervisor_changed = !node.supervisor_instance_id.empty() &&
                                  node.supervisor_instance_id != status.supervisor_instance_id;
  if (server_changed || supervisor_changed)
    disconnect_all_slots(node, "Ostrel Server instance changed");

  node.supervisor_instance_id = status.supervisor_instance_id;
  // The generation also rises on the first identifier (0 to 1), so slots tagged with an older
  // generation belong to an earlier server instance.
  if (node.server_instance_id != status.server_instance_id) {
    node.server_instance_id = status.server_instance_id;
    ++node.server_generation;
  }
  node.worker_count = status.worker_count;
  node.busy_workers = status.busy_workers;
  node.consecutive_failures = 0;
  // Success clears the cool-down that cool_down() set, so the node is eligible again at once.
  node.not_before.reset();

  if (!matching) {
    node.state = NodeState::Mismatched;
    node.consecutive_successes = 0;
    return;
  }
  // Example with recovery_threshold 3: Unhealthy goes to Recovering (1), then Recovering (2), then
  // Healthy (3). New, Healthy and Mismatched nodes become Healthy on one matching success.
  switch (node.state) {
  case NodeState::Recovering:
  case NodeState::Unhealthy:
    saturating_increment(node.consecutive_successes);
    if (node.consecutive_successes >= config.recovery_threshold) {
      node.state = NodeState::Healthy;
      node.consecutive_successes = 0;
    } else {
      node.state = NodeState::Recovering;
    }
    break;
  case NodeState::New:
  case NodeState::Healthy:
  case NodeState::Mismatched:
    node.state = NodeState::Healthy;
    node.consecutive_successes = 0;
    break;
  }
}

void apply_failure(const RouterConfig& config, NodeEntry& node) {
  node.consecutive_successes = 0;
  saturating_increment(node.consecutive_failures);
  // Below the threshold, Healthy and Mismatched nodes keep their state; New and Recovering nodes
  // drop to Unhealthy on a single failure.
  if (node.consecutive_failures >= config.unhealthy_threshold) {
    node.state = NodeState::Unhealthy;
    return;
  }
  if (node.state == NodeState::New || node.state == NodeState::Recovering)
    node.state = NodeState::Unhealthy;
}

void mark_detached(const RouterConfig& config, NodeEntry& node, Instant now) {
  node.control_connection_id.reset();
  node.detached_since = now;
  node.state = NodeState::Unhealthy;
  // Recorded as having reached the unhealthy threshold, so a returning node must climb back
  // through Recovering.
  node.consecutive_failures = config.unhealthy_threshold;
  node.consecutive_successes = 0;
}

void disconnect_all_slots(NodeEntry& node, std::string_view reason) {
  // Each slot is closed first, then offered a final UNAVAILABLE status without waiting. Clearing
  // both maps afterwards keeps acquire_slot from picking any of them.
  for (auto& [id, slot] : node.slots) {
    slot->close(std::string(reason));
    slot->offer_final_status(grpc::make_status(grpc::Code::Unavailable, std::string(reason)));
  }
  node.slots.clear();
  node.idle_slots.clear();
}

std::variant<std::string, PoolError>
NodePool::record_status(proto::SupervisorStatus status, std::string_view connection_id,
                        std::optional<std::string_view> expected_node_id) {
  // These checks need no pool state, so they run before the lock is taken.
  if (auto refusal = check_node_id(status.node_id))
    return *std::move(refusal);
  if (expected_node_id && *expected_node_id != status.node_id)
    return PoolError{PoolErrorKind::NodeIdChanged, {}};
  if (status.supervisor_instance_id.empty())
    return PoolError{PoolErrorKind::MissingSupervisorInstance, {}};

  {
    std::lock_guard lock(mutex_);
    // With an expected identifier, the node must still be attached to this very connection.
    // Otherwise a newer control connection has taken it over, and this one is Superseded.
    if (expected_node_id) {
      const auto it = state_.index.find(status.node_id);
      if (it == state_.index.end() || !state_.nodes[it->second].control_connection_id ||
          *state_.nodes[it->second].control_connection_id != connection_id)
        return PoolError{PoolErrorKind::Superseded, {}};
    }
    // A healthy status is refused when it lacks a server instance, reports 0 workers, reports more
    // busy workers than workers, or is older than the allowed age.
    if (status.server_healthy) {
      if (status.server_instance_id.empty())
        return PoolError{PoolErrorKind::MissingServerInstance, {}};
      if (status.worker_count == 0 || status.busy_workers > status.worker_count)
        return PoolError{PoolErrorKind::InvalidWorkerCapacity, {}};
      if (status.health_age_millis > max_status_age_millis(config_))
        return PoolError{PoolErrorKind::StaleHealthSnapshot, {}};
    }

    const Instant now = clock_();
    const std::size_t position = ensure_node(state_, status.node_id, now);
    NodeEntry& node = state_.nodes[position];
    // Another connection held the node and this one replaces it; the takeover is logged only after
    // the new status is applied.
    const bool taken_over =
        node.control_connection_id && *node.control_connection_id != connection_id;
    node.control_connection_id = std::string(connection_id);
    node.last_status_at = now;
    node.detached_since.reset();

    if (status.server_healthy) {
      apply_success(config_, state_, position, status);
    } else {
      // An unhealthy status closes the slots only when the supervisor instance changed; otherwise
      // its slots stay registered.
      if (!node.supervisor_instance_id.empty() &&
          node.supervisor_instance_id != status.supervisor_instance_id)
        disconnect_all_slots(node, "supervisor instance changed");
      node.supervisor_instance_id = status.supervisor_instance_id;
      apply_failure(config_, node);
    }
    if (taken_over)
      record_status_event(status.node_id);
  }
  // Waiters in wait_for_slot are woken outside the lock, so they retry against the new state.
  notify_.notify_waiters();
  return std::move(status.node_id);
}

void NodePool::detach_supervisor(std::string_view node_id, std::string_view connection_id) {
  {
    std::lock_guard lock(mutex_);
    const auto it = state_.index.find(std::string(node_id));
    if (it == state_.index.end())
      return;
    NodeEntry& node = state_.nodes[it->second];
    // Only the node's current control connection may detach it; the end of a replaced connection
    // leaves its successor untouched.
    if (!node.control_connection_id || *node.control_connection_id != connection_id)
      return;
    mark_detached(config_, node, clock_());
  }
  notify_.notify_waiters();
}

} // namespace ostrel::router::pool
