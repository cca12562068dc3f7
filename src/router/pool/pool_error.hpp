#pragma once
// Why the pool refused a status or a slot. The pool names the failure; the gateway decides
// how a peer is told (gateway/pool_status.hpp).

#include <cstdint>
#include <string>

namespace ostrel::router::pool {

enum class PoolErrorKind : std::uint8_t {
  // The identifier breaks the node identifier rule; `detail` holds the rule's text.
  InvalidNodeId,
  // A later status of a control stream names another node.
  NodeIdChanged,
  MissingSupervisorInstance,
  // A later status on a stream that no longer owns its node (taken over, or expired).
  Superseded,
  MissingServerInstance,
  InvalidWorkerCapacity,
  StaleHealthSnapshot,
  // A data hello without a server instance or slot identifier.
  MissingSlotIdentity,
  // A slot of another server instance than the node's current one.
  ServerInstanceMismatch,
  DuplicateSlot,
};

struct PoolError {
  PoolErrorKind kind;
  // Empty but for InvalidNodeId.
  std::string detail;

  bool operator==(const PoolError&) const = default;
};

} // namespace ostrel::router::pool
