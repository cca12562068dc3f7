#pragma once
// The Ostrel Server's worker-status answer, as the node reads it.

#include "proto/messages.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::supervisor {

// Joined to the server's origin: /internal/worker-status on the same scheme, host and port.
inline constexpr const char* HEALTH_PATH = "internal/worker-status";

// The healthy status that a passing answer describes: server_healthy, server_instance_id, the
// worker counts and the two maps set, everything else at its default. The members are checked
// in a fixed order and the first failing one throws lib::Error with its text (such as
// "health response status is not ok"); other members are ignored.
proto::SupervisorStatus parse_health(nlohmann::json value);

} // namespace ostrel::supervisor
