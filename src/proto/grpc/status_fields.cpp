/*
 * Converts a gRPC status to HTTP/2 fields and back. status_fields writes grpc-status, then
 * grpc-message only when the message is non-empty, then the metadata in order. parse_status reads
 * the first of each and keeps every other field as metadata.
 */
#include "proto/grpc/status_fields.hpp"

#include "proto/grpc/percent.hpp"

#include <charconv>

namespace ostrel::grpc {

http::Headers status_fields(const Status& status) {
  http::Headers fields;
  // Room for the metadata plus grpc-status and the optional grpc-message.
  fields.reserve(status.metadata.size() + 2);
  fields.push_back({"grpc-status", std::to_string(static_cast<std::uint32_t>(status.code))});
  if (!status.message.empty())
    fields.push_back({"grpc-message", percent_encode(status.message)});
  for (const auto& [name, value] : status.metadata)
    fields.push_back({name, value});
  return fields;
}

std::optional<Status> parse_status(const http::Headers& fields) {
  auto code_text = http::first_header(fields, "grpc-status");
  if (!code_text)
    return std::nullopt;
  std::uint32_t code = 0;
  const auto* last = code_text->data() + code_text->size();
  auto [ptr, ec] = std::from_chars(code_text->data(), last, code);
  // The whole text must be digits: "12a" leaves ptr short of last, and " 5" fails in from_chars,
  // so both give nullopt.
  if (ec != std::errc() || ptr != last || code_text->empty())
    return std::nullopt;
  Status status;
  // A number above 16, such as 99, becomes Unknown instead of an out-of-range Code.
  status.code = code <= 16 ? static_cast<Code>(code) : Code::Unknown;
  if (auto message = http::first_header(fields, "grpc-message"))
    status.message = percent_decode(*message);
  for (const auto& field : fields) {
    if (field.name != "grpc-status" && field.name != "grpc-message")
      status.metadata.emplace_back(field.name, field.value);
  }
  return status;
}

Metadata metadata_from(const http::Headers& headers) {
  Metadata metadata;
  metadata.reserve(headers.size());
  for (const auto& header : headers)
    metadata.emplace_back(header.name, header.value);
  return metadata;
}

} // namespace ostrel::grpc
