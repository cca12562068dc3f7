#include "router/http/transfer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace ostrel::router::http {

namespace asio = boost::asio;

ForwardError Transfer::fail(ForwardError error) {
  lease_.set_finish_reason(std::string(error.finish_reason()));
  trace_->set_finish_reason(error.finish_reason());
  return error;
}

namespace {

Forwarded<proto::SlotFrame> from_lease(pool::RecvResult result) {
  if (auto* frame = std::get_if<proto::SlotFrame>(&result))
    return std::move(*frame);
  // DATA_LOSS: a frame of another request, or a data frame over the size limit.
  if (std::get<grpc::Status>(result).code == grpc::Code::DataLoss)
    return ForwardError::invalid_response();
  return ForwardError::tunnel();
}

struct Received {
  pool::RecvResult value;
};

asio::awaitable<Received> receive(pool::SlotGuard& lease) {
  pool::RecvResult value = co_await lease.recv();
  co_return Received{std::move(value)};
}

} // namespace

asio::awaitable<Forwarded<proto::SlotFrame>> Transfer::next_frame() {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // A queued frame comes first; then the lease and the body task race, the lease first.
    if (auto ready = lease_.try_recv())
      co_return from_lease(std::move(*ready));
    if (pump_done_) {
      pool::RecvResult value = co_await lease_.recv();
      co_return from_lease(std::move(value));
    }
    auto frame_wait = receive(lease_);
    auto body_wait = pump_.done();
    auto first = co_await (std::move(frame_wait) || std::move(body_wait));
    if (first.index() == 0)
      co_return from_lease(std::move(std::get<0>(first).value));
    pump_done_ = true;
    const BodyOutcome& outcome = std::get<1>(first);
    if (outcome.kind == BodyOutcome::Kind::Failed)
      co_return *outcome.error;
    if (outcome.kind == BodyOutcome::Kind::NoResult)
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
    auto frame_wait = transfer.next_frame();
    auto next = co_await unless_peer_gone(response, std::move(frame_wait));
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
      ostrel::http::Headers no_trailers;
      co_await response.finish(std::move(no_trailers));
      co_return;
    }
    transfer.fail(ForwardError::invalid_response());
    response.abort();
    break;
  }
  co_await transfer.stop_body();
}

} // namespace ostrel::router::http
