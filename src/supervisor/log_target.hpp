#pragma once

#include <string_view>

namespace ostrel::supervisor {

// The target of every log event of the node's supervisor.
inline constexpr std::string_view LOG_TARGET = "ostrel::supervisor";

} // namespace ostrel::supervisor
