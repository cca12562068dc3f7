#pragma once
// One header field, the same type for an HTTP head and for the protocol's messages, so that
// a head moves between them whole, with no list of its own built on the way.

#include <string>

namespace ostrel::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

} // namespace ostrel::http
