#pragma once
// The RouterGateway service interface that the router implements.

#include "proto/grpc/stream.hpp"
#include "proto/messages.hpp"

#include <chrono>
#include <optional>

namespace ostrel::proto {

inline constexpr std::string_view CONNECT_SUPERVISOR_PATH =
    "/ostrel.gateway.v1.RouterGateway/ConnectSupervisor";
inline constexpr std::string_view CONNECT_SLOT_PATH =
    "/ostrel.gateway.v1.RouterGateway/ConnectSlot";
inline constexpr std::string_view ROUTER_GATEWAY_PREFIX = "/ostrel.gateway.v1.RouterGateway/";

// One instance serves every call concurrently, from many threads.
class RouterGateway {
public:
  virtual ~RouterGateway() = default;
  virtual boost::asio::awaitable<grpc::CallResult<SupervisorAck>>
  connect_supervisor(grpc::ServerCall<SupervisorStatus> call) = 0;
  virtual boost::asio::awaitable<grpc::CallResult<SlotFrame>>
  connect_slot(grpc::ServerCall<SlotFrame> call) = 0;

  // What a ConnectSlot call meets before its first message: a refusal (its credentials),
  // or how long its first message is waited for. With the wait, the call layer waits for
  // that message without a coroutine (thousands of servers may be opening slots) and then
  // calls connect_slot with it in `first`; without, connect_slot is called at once.
  struct SlotAdmission {
    std::optional<grpc::Status> refusal;
    std::optional<std::chrono::steady_clock::duration> first_within;
  };
  virtual SlotAdmission admit_slot(const grpc::Metadata& /*metadata*/) { return {}; }
};

} // namespace ostrel::proto
