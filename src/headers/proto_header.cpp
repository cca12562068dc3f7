/*
 * Builds the gateway protocol's header from one HTTP header, field for field.
 */
#include "headers/proto_header.hpp"

namespace ostrel::headers {

proto::HttpHeader to_proto_header(const http::Header& header) {
  return proto::HttpHeader{header.name, header.value};
}

} // namespace ostrel::headers
