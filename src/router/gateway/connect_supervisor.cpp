// ConnectSupervisor: the first status within FIRST_MESSAGE_TIMEOUT, one SupervisorAck, then
// every later status applied by the stream's own task.

#include "lib/uuid.hpp"
#include "router/gateway/first_message.hpp"
#include "router/gateway/pool_status.hpp"
#include "router/gateway/router_gateway_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::router::gateway {

namespace {

namespace asio = boost::asio;

// The call's response stream: the queued SupervisorAck, then the end once the stream task
// has dropped its sender.
class AckStream final : public grpc::MessageStream<proto::SupervisorAck> {
public:
  explicit AckStream(lib::Receiver<proto::SupervisorAck> receiver)
      : receiver_(std::move(receiver)) {}

  asio::awaitable<grpc::StreamItem<proto::SupervisorAck>> next() override {
    auto item = co_await receiver_.recv();
    if (!item)
      co_return grpc::EndOfStream{};
    co_return std::move(*item);
  }
  bool interruptible() const override { return true; }
  void interrupt() override { receiver_.interrupt(); }

private:
  lib::Receiver<proto::SupervisorAck> receiver_;
};

} // namespace

asio::awaitable<grpc::CallResult<proto::SupervisorAck>>
RouterGatewayService::connect_supervisor(grpc::ServerCall<proto::SupervisorStatus> call) {
  auto first = co_await first_message(pool_->config(), call, "timed out waiting for initial status",
                                      "control stream ended before initial status");
  if (auto* refusal = std::get_if<grpc::Status>(&first))
    co_return std::move(*refusal);
  auto messages = std::move(call.messages);

  const auto executor = co_await asio::this_coro::executor;
  std::string connection_id = lib::new_uuid_v4();
  auto outcome = pool_->record_status(std::move(std::get<proto::SupervisorStatus>(first)),
                                      connection_id, std::nullopt);
  if (const auto* refusal = std::get_if<pool::PoolError>(&outcome))
    co_return pool_status(*refusal);

  auto [sender, receiver] = lib::make_channel<proto::SupervisorAck>(proto::STREAM_CHANNEL_CAPACITY);
  proto::SupervisorAck ack;
  sender.try_send(ack);
  // The task shares the call's executor: the inbound stream belongs to the connection.
  asio::co_spawn(executor,
                 run_supervisor_stream(pool_, std::move(messages),
                                       std::get<std::string>(std::move(outcome)),
                                       std::move(connection_id), std::move(sender)),
                 asio::detached);
  co_return grpc::ServerResponse<proto::SupervisorAck>{
      {}, std::make_unique<AckStream>(std::move(receiver))};
}

asio::awaitable<void>
run_supervisor_stream(std::shared_ptr<pool::NodePool> pool,
                      grpc::MessageStreamPtr<proto::SupervisorStatus> messages, std::string node_id,
                      std::string connection_id, lib::Sender<proto::SupervisorAck> reply) {
  for (;;) {
    auto item = co_await messages->next();
    if (!item.is_message())
      break;
    auto outcome = pool->record_status(std::move(item.message()), connection_id, node_id);
    if (std::holds_alternative<pool::PoolError>(outcome))
      break;
  }
  pool->detach_supervisor(node_id, connection_id);
  // Dropping the only sender ends the response stream after its one ack.
  { [[maybe_unused]] auto last_sender = std::move(reply); }
}

} // namespace ostrel::router::gateway
