#pragma once
// One HTTP header as the gateway protocol carries it.

#include "lib/http/exchange.hpp"
#include "proto/messages.hpp"

namespace ostrel::headers {

// Copies the (lower-case) name's and the value's bytes unchanged, 0x80-0xFF included.
proto::HttpHeader to_proto_header(const http::Header& header);

} // namespace ostrel::headers
