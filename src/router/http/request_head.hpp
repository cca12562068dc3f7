#pragma once
// What of the client's request head goes to the Ostrel Server.

#include "lib/http/exchange.hpp"
#include "proto/messages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::router::http {

// The first "x-ostrel-node" value when it is plain text and a valid node identifier;
// nothing otherwise (never an error).
std::optional<std::string> preferred_node(const ostrel::http::Headers& headers);

// The headers that go to the Ostrel Server, in order: the forwarded ones, "x-request-id",
// then "content-length" when a length is declared.
ostrel::http::Headers request_head_headers(const ostrel::http::Headers& headers,
                                           const std::string& request_id,
                                           std::optional<std::uint64_t> declared);

// The RequestHead itself: the headers of `request_head_headers`, built in one pass with
// no intermediate list, and the declared length.
proto::RequestHead request_head(const ostrel::http::Headers& headers, std::string_view request_id,
                                std::optional<std::uint64_t> declared);
// The same from a list the caller no longer needs: the kept names and values are moved.
proto::RequestHead request_head(ostrel::http::Headers&& headers, std::string_view request_id,
                                std::optional<std::uint64_t> declared);

} // namespace ostrel::router::http
