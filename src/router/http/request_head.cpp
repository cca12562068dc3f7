#include "router/http/request_head.hpp"

#include "headers/forwarded.hpp"
#include "lib/node_id.hpp"

#include <type_traits>

namespace ostrel::router::http {

using ostrel::http::Headers;

std::optional<std::string> preferred_node(const Headers& headers) {
  const auto value = ostrel::http::first_header(headers, "x-ostrel-node");
  if (!value || !headers::is_plain_text(*value))
    return std::nullopt;
  try {
    lib::validate_node_id(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::string(*value);
}

Headers request_head_headers(const Headers& headers, const std::string& request_id,
                             std::optional<std::uint64_t> declared) {
  Headers out = headers::forwarded(headers, headers::REQUEST_STRIPPED_HEADERS);
  headers::replace(out, "x-request-id", request_id);
  if (declared)
    headers::replace(out, "content-length", std::to_string(*declared));
  return out;
}

namespace {

template <class Source>
proto::RequestHead build(Source& headers, std::string_view request_id,
                         std::optional<std::uint64_t> declared) {
  const headers::ForwardedView kept(headers, headers::REQUEST_STRIPPED_HEADERS);
  proto::RequestHead head;
  head.headers.reserve(kept.size() + 2);
  for (const std::uint32_t at : kept.positions()) {
    if constexpr (std::is_const_v<Source>) {
      head.headers.push_back(proto::HttpHeader{headers[at].name, headers[at].value});
    } else {
      head.headers.push_back(
          proto::HttpHeader{std::move(headers[at].name), std::move(headers[at].value)});
    }
  }
  // Both names are stripped above: they are appended, there is nothing to replace.
  head.headers.push_back(proto::HttpHeader{"x-request-id", std::string(request_id)});
  if (declared)
    head.headers.push_back(proto::HttpHeader{"content-length", std::to_string(*declared)});
  head.content_length = declared;
  return head;
}

} // namespace

proto::RequestHead request_head(const Headers& headers, std::string_view request_id,
                                std::optional<std::uint64_t> declared) {
  return build(headers, request_id, declared);
}

proto::RequestHead request_head(Headers&& headers, std::string_view request_id,
                                std::optional<std::uint64_t> declared) {
  return build(headers, request_id, declared);
}

} // namespace ostrel::router::http
