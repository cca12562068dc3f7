#pragma once
// The GET /health document.

#include "proto/messages.hpp"

#include <cstdint>
#include <string>

namespace ostrel::router::http {

struct HealthSnapshot {
  bool ok = false;
  std::uint64_t request_capacity = 0;
  std::uint64_t requests_in_progress = 0;
  std::uint64_t requests_waiting = 0;
  std::string instance_id;
  std::string started_at;
  proto::StringMap target;
  proto::StringMap versions;
};

// Compact JSON; every object's members in ascending byte order of their keys.
std::string health_document(const HealthSnapshot& snapshot);

} // namespace ostrel::router::http
