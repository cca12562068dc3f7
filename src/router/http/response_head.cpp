#include "router/http/response_head.hpp"

#include "headers/forwarded.hpp"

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

} // namespace

Forwarded<DecodedHead> decode_response_head(proto::SlotFrame frame) {
  auto* head = std::get_if<proto::ResponseHead>(&frame.payload);
  if (head == nullptr)
    return ForwardError::invalid_response();
  if (head->status < 200 || head->status > 999)
    return ForwardError::invalid_response();
  ostrel::http::Headers received;
  received.reserve(head->headers.size());
  std::unordered_set<std::string> names;
  for (auto& header : head->headers) {
    if (!valid_name(header.name) || !valid_value(header.value)) {
      return ForwardError::invalid_response();
    }
    for (char& c : header.name) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    if (names.insert(header.name).second && names.size() > MAX_RESPONSE_HEADER_NAMES) {
      return ForwardError::invalid_response();
    }
    received.push_back(ostrel::http::Header{std::move(header.name), std::move(header.value)});
  }
  return DecodedHead{static_cast<std::uint16_t>(head->status),
                     headers::forwarded(received, headers::RESPONSE_STRIPPED_HEADERS)};
}

} // namespace ostrel::router::http
