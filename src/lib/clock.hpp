#pragma once

#include <chrono>
#include <string>

namespace ostrel::lib {

// UTC in RFC 3339 form with exactly six fractional digits (truncated) and "Z":
// 2026-12-14T17:26:21.051300Z.
std::string format_rfc3339_micros(std::chrono::system_clock::time_point at);
// The same appended to `out`.
void append_rfc3339_micros(std::string& out, std::chrono::system_clock::time_point at);

} // namespace ostrel::lib
