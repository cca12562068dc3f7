// ConnectSlot: the hello within FIRST_MESSAGE_TIMEOUT, its checks, the ready frame, the
// slot's registration, then the slot's two stream halves.

#include "router/gateway/first_message.hpp"
#include "router/gateway/pool_status.hpp"
#include "router/gateway/router_gateway_service.hpp"
#include "router/gateway/slot_streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::router::gateway {

namespace asio = boost::asio;

asio::awaitable<grpc::CallResult<proto::SlotFrame>>
RouterGatewayService::connect_slot(grpc::ServerCall<proto::SlotFrame> call) {
  auto first = co_await first_message(pool_->config(), call, "timed out waiting for data hello",
                                      "data stream ended before hello");
  if (auto* refusal = std::get_if<grpc::Status>(&first))
    co_return std::move(*refusal);
  auto messages = std::move(call.messages);

  const auto executor = co_await asio::this_coro::executor;
  proto::SlotFrame& frame = std::get<proto::SlotFrame>(first);
  if (!frame.request_id.empty())
    co_return grpc::make_status(grpc::Code::InvalidArgument,
                                "data hello must not carry a request identifier");
  auto* hello = std::get_if<proto::SlotHello>(&frame.payload);
  if (hello == nullptr)
    co_return grpc::make_status(grpc::Code::InvalidArgument, "first data frame must be hello");
  if (hello->protocol_version != proto::TUNNEL_PROTOCOL_VERSION)
    co_return grpc::make_status(grpc::Code::FailedPrecondition,
                                "unsupported tunnel protocol version");

  auto ends = pool::make_data_slot(std::move(hello->node_id), std::move(hello->slot_id),
                                   pool::new_slot_connection_id());
  // The response stream opens with the acknowledgement, so it reaches the Ostrel Server
  // only after a registration.
  if (const auto refusal = pool_->register_slot(ends.slot, hello->server_instance_id))
    co_return pool_status(*refusal);

  // On the call's executor: the inbound stream belongs to the connection.
  auto outbound = start_slot_streams(pool_, std::move(ends.slot), std::move(messages),
                                     std::move(ends.inbound), std::move(ends.outbound), executor);
  co_return grpc::ServerResponse<proto::SlotFrame>{{}, std::move(outbound)};
}

proto::RouterGateway::SlotAdmission
RouterGatewayService::admit_slot(const grpc::Metadata& metadata) {
  SlotAdmission admission;
  admission.refusal = authorize_node(pool_->config(), metadata);
  admission.first_within = FIRST_MESSAGE_TIMEOUT;
  return admission;
}

} // namespace ostrel::router::gateway
