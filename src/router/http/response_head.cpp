#include "router/http/response_head.hpp"

#include "headers/forwarded.hpp"
#include "lib/ascii.hpp"

#include <algorithm>
#include <unordered_set>

namespace ostrel::router::http {

namespace {

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  switch (c) {
  case '!':
  case '#':
  case '$':
  case '%':
  case '&':
  case '\'':
  case '*':
  case '+':
  case '-':
  case '.':
  case '^':
  case '_':
  case '`':
  case '|':
  case '~':
    return true;
  default:
    return false;
  }
}

bool valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool valid_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

// At most MAX_RESPONSE_HEADER_NAMES distinct names; only asked of a longer list, since a
// list no longer than the bound cannot break it.
bool few_names(const ostrel::http::Headers& headers) {
  std::unordered_set<std::string_view> names;
  names.reserve(MAX_RESPONSE_HEADER_NAMES + 1);
  for (const auto& header : headers) {
    if (names.insert(header.name).second && names.size() > MAX_RESPONSE_HEADER_NAMES)
      return false;
  }
  return true;
}

} // namespace

Forwarded<DecodedHead> decode_response_head(proto::SlotFrame frame) {
  auto* head = std::get_if<proto::ResponseHead>(&frame.payload);
  if (head == nullptr)
    return ForwardError::invalid_response();
  if (head->status < 200 || head->status > 999)
    return ForwardError::invalid_response();
  auto& in = head->headers;
  for (auto& header : in) {
    if (!valid_name(header.name) || !valid_value(header.value)) {
      return ForwardError::invalid_response();
    }
    lib::lower_in_place(header.name);
  }
  if (in.size() > MAX_RESPONSE_HEADER_NAMES && !few_names(in))
    return ForwardError::invalid_response();
  headers::forwarded_in_place(in, headers::RESPONSE_STRIPPED_HEADERS);
  // Room for the two headers the router sets on the way out (x-ostrel-node, x-request-id).
  in.reserve(in.size() + 2);
  return DecodedHead{static_cast<std::uint16_t>(head->status), std::move(in)};
}

void add_router_headers(DecodedHead& head, std::string_view node, std::string_view request_id) {
  // Both names were stripped on decoding: they are appended, there is nothing to replace.
  head.headers.push_back(ostrel::http::Header{"x-ostrel-node", std::string(node)});
  head.headers.push_back(ostrel::http::Header{"x-request-id", std::string(request_id)});
}

} // namespace ostrel::router::http
