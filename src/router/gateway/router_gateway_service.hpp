#pragma once
// The router's side of the RouterGateway service: supervisor control streams and data slots.

#include "lib/async/channel.hpp"
#include "proto/grpc/status.hpp"
#include "proto/grpc/stream.hpp"
#include "proto/messages.hpp"
#include "proto/router_gateway.hpp"
#include "router/pool/node_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::http {
class Routes;
} // namespace ostrel::http

namespace ostrel::router::gateway {

// The longest wait for the first message of either method.
inline constexpr std::chrono::seconds FIRST_MESSAGE_TIMEOUT{10};

// With a token configured, the first "authorization" value must be "Bearer " followed by
// exactly the token (compared in constant time). Returns the refusal, UNAUTHENTICATED
// "invalid node bearer token", or nothing.
std::optional<grpc::Status> authorize_node(const pool::RouterConfig& config,
                                           const grpc::Metadata& metadata);

class RouterGatewayService : public proto::RouterGateway {
public:
  explicit RouterGatewayService(std::shared_ptr<pool::NodePool> pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<grpc::CallResult<proto::SupervisorAck>>
  connect_supervisor(grpc::ServerCall<proto::SupervisorStatus> call) override;

  boost::asio::awaitable<grpc::CallResult<proto::SlotFrame>>
  connect_slot(grpc::ServerCall<proto::SlotFrame> call) override;
  SlotAdmission admit_slot(const grpc::Metadata& metadata) override;

  const std::shared_ptr<pool::NodePool>& pool() const { return pool_; }

private:
  std::shared_ptr<pool::NodePool> pool_;
};

// Applies every later status of an accepted control stream until one is refused or the
// stream ends, then detaches the node (if this stream still owns it) and drops `reply`,
// which ends the call's response stream.
boost::asio::awaitable<void>
run_supervisor_stream(std::shared_ptr<pool::NodePool> pool,
                      grpc::MessageStreamPtr<proto::SupervisorStatus> messages, std::string node_id,
                      std::string connection_id, lib::Sender<proto::SupervisorAck> reply);

// Builds the gateway service around the pool and mounts its gRPC dispatch on `routes`.
void gateway_routes(std::shared_ptr<pool::NodePool> pool, ostrel::http::Routes& routes);

} // namespace ostrel::router::gateway
