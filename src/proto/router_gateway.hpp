#pragma once
// The RouterGateway service interface that the router implements.

#include "proto/grpc/stream.hpp"
#include "proto/messages.hpp"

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
};

} // namespace ostrel::proto
