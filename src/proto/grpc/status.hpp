#pragma once
// gRPC status codes and the status value that ends a call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::grpc {

enum class Code : std::uint32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// Request or response metadata: lower-case names, every value in arrival order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The first value of `name`, if any.
std::optional<std::string_view> first_value(const Metadata& metadata, std::string_view name);

struct Status {
  Code code = Code::Ok;
  std::string message;
  Metadata metadata;

  bool ok() const { return code == Code::Ok; }
  bool operator==(const Status&) const = default;
};

inline Status make_status(Code code, std::string message) {
  return Status{code, std::move(message), {}};
}

} // namespace ostrel::grpc
