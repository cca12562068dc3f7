#pragma once
// The percent-encoding of "grpc-message": bytes outside printable ASCII, and '%'
// itself, travel as %XX.

#include <string>
#include <string_view>

namespace ostrel::grpc {

std::string percent_encode(std::string_view text);
// Malformed escapes are kept as they stand.
std::string percent_decode(std::string_view text);

} // namespace ostrel::grpc
