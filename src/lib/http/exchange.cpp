/*
 * Looks up a header by exact name and parses a Content-Length value strictly, rejecting empty
 * input, any non-digit and overflow.
 */
#include "lib/http/exchange.hpp"

#include <limits>

namespace ostrel::http {

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header.name == name)
      return std::string_view(header.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.empty())
    return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying so nothing wraps: with "18446744073709551616", length
    // 1844674407370955161 exceeds (max - 6) / 10 = 1844674407370955160, so it fails, while a final
    // digit 5 passes.
    if (length > (max - digit) / 10)
      return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

} // namespace ostrel::http
