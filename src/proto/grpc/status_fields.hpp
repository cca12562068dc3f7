#pragma once
// A status as HTTP/2 fields (trailers, or the headers of a trailers-only answer), and
// back: "grpc-status" in decimal, "grpc-message" percent-encoded, then the metadata.

#include "lib/http/exchange.hpp"
#include "proto/grpc/status.hpp"

#include <optional>

namespace ostrel::grpc {

http::Headers status_fields(const Status& status);
// Nullopt when the fields carry no valid "grpc-status".
std::optional<Status> parse_status(const http::Headers& fields);

// Request or response metadata from HTTP/2 fields (pseudo-headers are never among them).
Metadata metadata_from(const http::Headers& headers);

} // namespace ostrel::grpc
