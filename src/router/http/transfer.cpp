#include "router/http/transfer.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace ostrel::router::http {

namespace asio = boost::asio;

Transfer::Transfer(pool::SlotGuard lease, BodyTask pump, std::shared_ptr<RequestTrace> trace,
                   ostrel::http::Response& response)
    : lease_(std::move(lease)), pump_(std::move(pump)), trace_(std::move(trace)),
      response_(response), pump_done_(!pump_.started()) {
  // A client that leaves abandons the lease, which retires the slot: the interrupt is
  // for good.
  // The hook goes before the lease (unhook), so the slot outlives it.
  response_.on_peer_gone([slot = lease_.slot().get()] { slot->interrupt_reader(); });
}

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

} // namespace

std::optional<Forwarded<proto::SlotFrame>> Transfer::try_next_frame() {
  if (pending_outcome_)
    return std::nullopt;
  if (auto ready = lease_.try_recv())
    return from_lease(std::move(*ready));
  return std::nullopt;
}

std::optional<Forwarded<proto::SlotFrame>> Transfer::take_pending_outcome() {
  if (!pending_outcome_)
    return std::nullopt;
  pump_done_ = true;
  const BodyOutcome outcome = std::move(*pending_outcome_);
  pending_outcome_.reset();
  if (outcome.kind == BodyOutcome::Kind::Failed)
    return Forwarded<proto::SlotFrame>(*outcome.error);
  if (outcome.kind == BodyOutcome::Kind::NoResult)
    return Forwarded<proto::SlotFrame>(ForwardError::tunnel());
  return std::nullopt;
}

// One coroutine for the whole wait, not one per step: each layer costs a frame and a resume.
asio::awaitable<std::optional<Forwarded<proto::SlotFrame>>> Transfer::next_frame_unless_gone() {
  if (response_.peer_gone())
    co_return std::nullopt;
  if (response_.drain_expired())
    co_return std::optional<Forwarded<proto::SlotFrame>>(ForwardError::tunnel());
  std::optional<Forwarded<proto::SlotFrame>> next;
  while (!next) {
    next = take_pending_outcome();
    if (next)
      break;
    auto body_result = [this] { return pump_.try_done(); };
    auto got = co_await pool::recv_response_frame(lease_, body_result, pump_done_);
    if (got.body)
      pending_outcome_ = std::move(*got.body);
    if (got.frame)
      next = from_lease(std::move(*got.frame));
  }
  if (response_.peer_gone())
    co_return std::nullopt;
  co_return next;
}

void Transfer::finish_at_end_frame() {
  if (!pump_done_ && pending_outcome_) {
    pump_done_ = pending_outcome_->kind == BodyOutcome::Kind::Success;
    pending_outcome_.reset();
  }
  if (!pump_done_) {
    if (auto outcome = pump_.try_done())
      pump_done_ = outcome->kind == BodyOutcome::Kind::Success;
  }
  trace_->set_finish_reason(finish::completed);
  // From here the slot may serve another request: the client's leaving must not reach it.
  unhook();
  if (pump_done_) {
    lease_.complete();
  } else {
    // The server answered before it had the whole request: the slot is not reused.
    lease_.set_finish_reason(std::string(finish::request_rejected));
    pool::SlotGuard abandoned = std::move(lease_);
  }
}

asio::awaitable<void> relay_response_body(Transfer& transfer, ostrel::http::Response& response) {
  // At the drain's bound the answer is cut short by the router, not by the client.
  const auto unless_expired = [&] {
    if (response.drain_expired() && !response.peer_gone()) {
      transfer.fail(ForwardError::tunnel());
      response.abort();
    }
  };
  for (;;) {
    std::optional<Forwarded<proto::SlotFrame>> next;
    if (!response.peer_gone())
      next = transfer.try_next_frame();
    if (!next) {
      response.flush(); // what is written goes out before the wait
      next = co_await transfer.next_frame_unless_gone();
    }
    if (!next) {
      unless_expired();
      break; // the client went away: the lease goes with "client_disconnected"
    }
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
      std::optional<bool> body_written = response.write_body_now(data->bytes);
      if (!body_written)
        body_written = co_await response.write_body(std::move(data->bytes));
      if (!*body_written) {
        unless_expired();
        break;
      }
      continue;
    }
    if (std::holds_alternative<proto::BodyEnd>(frame.payload)) {
      transfer.finish_at_end_frame();
      if (transfer.has_body_task())
        co_await transfer.stop_body();
      const std::optional<bool> finished = response.finish_now();
      if (!finished) {
        ostrel::http::Headers no_trailers;
        co_await response.finish(std::move(no_trailers));
      }
      co_return;
    }
    transfer.fail(ForwardError::invalid_response());
    response.abort();
    break;
  }
  co_await transfer.stop_body();
}

} // namespace ostrel::router::http
