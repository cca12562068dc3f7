#include "router/gateway/router_gateway_service.hpp"

#include <cstddef>

namespace ostrel::router::gateway {

namespace {

constexpr std::string_view BEARER_PREFIX = "Bearer ";

bool visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126))
      return false;
  }
  return true;
}

// Equal-length comparison whose running time does not depend on where the bytes differ:
// every byte is looked at, and the barrier keeps the compiler from ending the loop early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    __asm__ __volatile__("" : "+r"(difference));
  }
  return difference == 0;
}

} // namespace

std::optional<grpc::Status> authorize_node(const pool::RouterConfig& config,
                                           const grpc::Metadata& metadata) {
  if (!config.node_token)
    return std::nullopt;
  const std::string_view token = *config.node_token;
  const auto refusal = [] {
    return grpc::make_status(grpc::Code::Unauthenticated, "invalid node bearer token");
  };
  const auto value = grpc::first_value(metadata, "authorization");
  if (!value || !visible_ascii(*value))
    return refusal();
  if (!value->starts_with(BEARER_PREFIX))
    return refusal();
  const std::string_view presented = value->substr(BEARER_PREFIX.size());
  if (presented.size() != token.size() || !constant_time_equal(presented, token))
    return refusal();
  return std::nullopt;
}

} // namespace ostrel::router::gateway
