#pragma once

#include "proto/messages.hpp"

#include <cstdint>

namespace ostrel::router::pool {

// What GET /health reports of the pool, taken under the pool lock at one instant.
struct HealthFigures {
  // Some Healthy node has a connected slot, idle or busy.
  bool ok = false;
  // The slots that slot choice could use once idle: of nodes Healthy, with a control
  // stream and out of cool-down.
  std::uint64_t request_capacity = 0;
  // in_flight over every node, whatever its state.
  std::uint64_t requests_in_progress = 0;
  // The requests holding a queue permit. The semaphore is read under the pool lock, but
  // is not guarded by it.
  std::uint64_t requests_waiting = 0;
  // The cohort reference's maps; empty without one.
  proto::StringMap target;
  proto::StringMap versions;
};

} // namespace ostrel::router::pool
