#include "lib/http/exchange.hpp"

namespace ostrel::http {

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header.name == name)
      return std::string_view(header.value);
  }
  return std::nullopt;
}

} // namespace ostrel::http
