#pragma once
// The first frame of the Ostrel Server's answer, checked and turned into an HTTP head.

#include "lib/http/exchange.hpp"
#include "proto/messages.hpp"
#include "router/http/forward_error.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::router::http {

// The most distinct header names one response head may carry.
inline constexpr std::size_t MAX_RESPONSE_HEADER_NAMES = 32'768;

struct DecodedHead {
  std::uint16_t status = 0;
  // Filtered for the client, in map order, with room for the two headers the router adds.
  ostrel::http::Headers headers;
};

// A ResponseHead with a status of 200 to 999, token header names (upper case folded) and
// values of tab, visible ASCII, space or 0x80-0xFF bytes; InvalidResponse otherwise.
Forwarded<DecodedHead> decode_response_head(proto::SlotFrame frame);

// Adds the two headers the router sets on an answer: x-ostrel-node and x-request-id.
void add_router_headers(DecodedHead& head, std::string_view node, std::string_view request_id);

} // namespace ostrel::router::http
