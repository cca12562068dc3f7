#pragma once
// In-memory form of the gateway protocol messages (package ostrel.gateway.v1).

#include "lib/http/header.hpp"
#include "proto/request_id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ostrel::proto {

using StringMap = std::unordered_map<std::string, std::string>;

struct SupervisorStatus {
  std::string node_id;
  bool server_healthy = false;
  std::string supervisor_instance_id;
  std::string server_instance_id;
  std::uint64_t worker_count = 0;
  std::uint64_t busy_workers = 0;
  StringMap target;
  StringMap versions;
  std::string last_error;
  std::uint64_t health_age_millis = 0;

  bool operator==(const SupervisorStatus&) const = default;
};

struct SupervisorAck {
  bool operator==(const SupervisorAck&) const = default;
};

// Name and value are raw bytes, not necessarily UTF-8.
using HttpHeader = http::Header;

struct SlotHello {
  std::string node_id;
  std::string server_instance_id;
  std::string slot_id;
  std::uint32_t protocol_version = 0;

  bool operator==(const SlotHello&) const = default;
};

struct RequestHead {
  http::Headers headers;
  std::optional<std::uint64_t> content_length;

  bool operator==(const RequestHead&) const = default;
};

struct ResponseHead {
  std::uint32_t status = 0;
  http::Headers headers;

  bool operator==(const ResponseHead&) const = default;
};

struct Cancel {
  std::string reason;

  bool operator==(const Cancel&) const = default;
};

struct BodyEnd {
  bool operator==(const BodyEnd&) const = default;
};

struct SlotReady {
  bool operator==(const SlotReady&) const = default;
};

// One body chunk; a distinct type so that the variant can tell it from text fields.
struct Data {
  std::string bytes;

  bool operator==(const Data&) const = default;
};

// The one-of `payload` of a SlotFrame; monostate is "no payload".
// The alternative index of a variant is its field number minus one.
using Payload = std::variant<std::monostate, SlotHello, RequestHead, Data, BodyEnd, ResponseHead,
                             Cancel, SlotReady>;

struct SlotFrame {
  RequestId request_id;
  Payload payload;

  bool operator==(const SlotFrame&) const = default;
};

inline constexpr std::uint32_t TUNNEL_PROTOCOL_VERSION = 1;
inline constexpr std::size_t MAX_DATA_FRAME_BYTES = 262'144;
inline constexpr std::size_t GRPC_MESSAGE_LIMIT = 327'680;
inline constexpr std::size_t STREAM_CHANNEL_CAPACITY = 2;

} // namespace ostrel::proto
