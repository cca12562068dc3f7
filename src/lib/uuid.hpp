#pragma once

#include <string>

namespace ostrel::lib {

// A random version-4 UUID, 36 characters, lower-case and hyphenated. Thread-safe.
std::string new_uuid_v4();

} // namespace ostrel::lib
