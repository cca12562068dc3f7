#pragma once

#include <cstddef>
#include <string>

namespace ostrel::lib {

inline constexpr std::size_t UUID_TEXT_SIZE = 36;

// A random version-4 UUID, 36 characters, lower-case and hyphenated. Thread-safe.
std::string new_uuid_v4();
// The same written into `out`, for a caller that keeps the text inline.
void write_uuid_v4(char (&out)[UUID_TEXT_SIZE]);

} // namespace ostrel::lib
