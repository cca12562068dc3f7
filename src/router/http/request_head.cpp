/*
 * Decides what of a client's request head reaches the Ostrel Server: an optional preferred node
 * read from x-ostrel-node, and the forwarded headers followed by the router's x-request-id and
 * declared content-length. request_head_headers builds a plain list by replacing values, while the
 * two request_head overloads build a RequestHead, one copying the kept headers by position and one
 * moving them in place.
 */
#include "router/http/request_head.hpp"

#include "headers/forwarded.hpp"
#include "lib/node_id.hpp"

namespace ostrel::router::http {

using ostrel::http::Headers;

std::optional<std::string> preferred_node(const Headers& headers) {
  const auto value = ostrel::http::first_header(headers, "x-ostrel-node");
  if (!value || !headers::is_plain_text(*value))
    return std::nullopt;
  // validate_node_id signals a bad identifier by throwing, and the exception becomes "no
  // preference", so a malformed header never fails the request.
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

// Both names are stripped by the rules: they are appended, there is nothing to replace.
void add_router_headers(proto::RequestHead& head, std::string_view request_id,
                        std::optional<std::uint64_t> declared) {
  head.headers.push_back(proto::HttpHeader{"x-request-id", std::string(request_id)});
  if (declared)
    head.headers.push_back(proto::HttpHeader{"content-length", std::to_string(*declared)});
  // Assigned even when absent, so an undeclared length leaves the head's content_length empty.
  head.content_length = declared;
}

} // namespace

proto::RequestHead request_head(const Headers& headers, std::string_view request_id,
                                std::optional<std::uint64_t> declared) {
  const headers::ForwardedView kept(headers, headers::REQUEST_STRIPPED_HEADERS);
  proto::RequestHead head;
  // The two extra slots take x-request-id and content-length, so the appends that follow do not
  // reallocate.
  head.headers.reserve(kept.size() + 2);
  for (const std::uint32_t at : kept.positions())
    head.headers.push_back(headers[at]);
  add_router_headers(head, request_id, declared);
  return head;
}

proto::RequestHead request_head(Headers&& headers, std::string_view request_id,
                                std::optional<std::uint64_t> declared) {
  // The client's list becomes the head's: the stripped names (host, content-length) leave
  // room for the two added.
  headers::forwarded_in_place(headers, headers::REQUEST_STRIPPED_HEADERS);
  proto::RequestHead head;
  head.headers = std::move(headers);
  add_router_headers(head, request_id, declared);
  return head;
}

} // namespace ostrel::router::http
