/*
 * Finds a metadata value by a linear scan; the earliest match wins and an empty list gives
 * nullopt.
 */
#include "proto/grpc/status.hpp"

namespace ostrel::grpc {

std::optional<std::string_view> first_value(const Metadata& metadata, std::string_view name) {
  for (const auto& [key, value] : metadata) {
    if (key == name)
      return std::string_view(value);
  }
  return std::nullopt;
}

} // namespace ostrel::grpc
