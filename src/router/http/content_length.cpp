#include "router/http/content_length.hpp"

#include "headers/forwarded.hpp"

#include <limits>

namespace ostrel::router::http {

Forwarded<std::optional<std::uint64_t>> content_length(const ostrel::http::Headers& headers) {
  const auto value = ostrel::http::first_header(headers, "content-length");
  if (!value)
    return std::optional<std::uint64_t>{};
  const auto invalid = ForwardError::invalid_request(ForwardError::invalid_content_length);
  if (!headers::is_plain_text(*value))
    return invalid;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+')
    digits.remove_prefix(1);
  if (digits.empty())
    return invalid;
  std::uint64_t length = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9')
      return invalid;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (max - digit) / 10)
      return invalid;
    length = length * 10 + digit;
  }
  return std::optional<std::uint64_t>{length};
}

} // namespace ostrel::router::http
