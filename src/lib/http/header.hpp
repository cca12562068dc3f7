#pragma once
// One header field, the same type for an HTTP head and for the protocol's messages, so that
// a head moves between them whole, with no list of its own built on the way.

#include "lib/spare_blocks.hpp"

#include <string>
#include <vector>

namespace ostrel::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// A head's list comes from the thread's spare blocks and goes back there with the request.
using Headers = std::vector<Header, lib::SpareAllocator<Header>>;

} // namespace ostrel::http
