#include "router/http/transfer.hpp"

namespace ostrel::router::http {

namespace asio = boost::asio;

ForwardError Transfer::fail(ForwardError error) {
  lease_.set_finish_reason(std::string(error.finish_reason()));
  trace_->set_finish_reason(error.finish_reason());
  return error;
}

asio::awaitable<Forwarded<proto::SlotFrame>> Transfer::next_frame() {
  for (;;) {
    auto received = co_await pool::recv_response_frame(
        lease_, [this] { return pump_.done(); }, pump_done_);
    if (received.index() == 1) {
      pump_done_ = true;
      const BodyOutcome& outcome = std::get<1>(received);
      if (outcome.kind == BodyOutcome::Kind::Success)
        continue;
      if (outcome.kind == BodyOutcome::Kind::Failed)
        co_return *outcome.error;
      co_return ForwardError::tunnel();
    }
    auto& result = std::get<0>(received);
    if (auto* frame = std::get_if<proto::SlotFrame>(&result))
      co_return std::move(*frame);
    if (std::get<grpc::Status>(result).code == grpc::Code::DataLoss) {
      co_return ForwardError::invalid_response();
    }
    co_return ForwardError::tunnel();
  }
}

void Transfer::finish_at_end_frame() {
  if (!pump_done_) {
    if (auto outcome = pump_.try_done())
      pump_done_ = outcome->kind == BodyOutcome::Kind::Success;
  }
  trace_->set_finish_reason(finish::completed);
  if (pump_done_) {
    lease_.complete();
  } else {
    // The server answered before it had the whole request: the slot is not reused.
    lease_.set_finish_reason(std::string(finish::request_rejected));
    pool::SlotGuard abandoned = std::move(lease_);
  }
}

asio::awaitable<void> relay_response_body(Transfer& transfer, ostrel::http::Response& response) {
  for (;;) {
    auto next = co_await unless_peer_gone(response, transfer.next_frame());
    if (!next)
      break; // the client went away: the lease goes with "client_disconnected"
    if (auto* error = std::get_if<ForwardError>(&*next)) {
      transfer.fail(*error);
      response.abort();
      break;
    }
    auto& frame = std::get<proto::SlotFrame>(*next);
    if (auto* data = std::get_if<proto::Data>(&frame.payload)) {
      transfer.trace().add_response_bytes(data->bytes.size());
      if (data->bytes.empty())
        continue;
      if (!co_await response.write_body(std::move(data->bytes)))
        break;
      continue;
    }
    if (std::holds_alternative<proto::BodyEnd>(frame.payload)) {
      transfer.finish_at_end_frame();
      co_await transfer.stop_body();
      co_await response.finish();
      co_return;
    }
    transfer.fail(ForwardError::invalid_response());
    response.abort();
    break;
  }
  co_await transfer.stop_body();
}

} // namespace ostrel::router::http
