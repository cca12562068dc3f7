/*
 * Turns the first content-length header into the declared body length: no header gives an empty
 * optional, while text that fails the plain-text check or the decimal parse gives the
 * InvalidRequest error.
 */
#include "router/http/content_length.hpp"

#include "headers/forwarded.hpp"

namespace ostrel::router::http {

Forwarded<std::optional<std::uint64_t>> content_length(const ostrel::http::Headers& headers) {
  const auto value = ostrel::http::first_header(headers, "content-length");
  if (!value)
    return std::optional<std::uint64_t>{};
  const auto invalid = ForwardError::invalid_request(ForwardError::invalid_content_length);
  if (!headers::is_plain_text(*value))
    return invalid;
  // The one difference from the transports' rule: a leading "+" is accepted.
  std::string_view digits = *value;
  // Only one leading "+" is removed, so "+12" reaches the parser as "12".
  if (!digits.empty() && digits.front() == '+')
    digits.remove_prefix(1);
  const auto length = ostrel::http::parse_content_length(digits);
  if (!length)
    return invalid;
  return std::optional<std::uint64_t>{*length};
}

} // namespace ostrel::router::http
