#pragma once
// The request's declared body length.

#include "lib/http/exchange.hpp"
#include "router/http/forward_error.hpp"

#include <cstdint>
#include <optional>

namespace ostrel::router::http {

// The first "content-length" value as an unsigned 64-bit decimal ("+" and leading zeros
// allowed), absent when there is none; InvalidRequest "invalid Content-Length" otherwise.
// Later values are not looked at.
Forwarded<std::optional<std::uint64_t>> content_length(const ostrel::http::Headers& headers);

} // namespace ostrel::router::http
