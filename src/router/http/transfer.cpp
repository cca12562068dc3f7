#include "router/http/transfer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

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
  namespace experimental = asio::experimental;
  for (;;) {
    if (pending_outcome_) {
      pump_done_ = true;
      const BodyOutcome outcome = std::move(*pending_outcome_);
      pending_outcome_.reset();
      if (outcome.kind == BodyOutcome::Kind::Failed)
        co_return *outcome.error;
      if (outcome.kind == BodyOutcome::Kind::NoResult)
        co_return ForwardError::tunnel();
    }
    // A queued frame comes first; then the lease and the body task race.
    if (auto ready = lease_.try_recv())
      co_return from_lease(std::move(*ready));
    if (pump_done_) {
      pool::RecvResult value = co_await lease_.recv();
      co_return from_lease(std::move(value));
    }
    // Both branches can complete in one turn; unlike `||`, the group hands back both
    // results, so a frame already taken from the slot is never dropped.
    const auto executor = co_await asio::this_coro::executor;
    auto frame_wait = asio::co_spawn(executor, receive(lease_), asio::deferred);
    auto body_wait = asio::co_spawn(executor, pump_.done(), asio::deferred);
    auto group = experimental::make_parallel_group(std::move(frame_wait), std::move(body_wait));
    auto both = group.async_wait(experimental::wait_for_one(), asio::use_awaitable);
    auto [order, frame_error, frame, body_error, body] = co_await std::move(both);
    (void)order;
    if (!body_error)
      pending_outcome_ = std::move(body);
    if (!frame_error)
      co_return from_lease(std::move(frame.value));
    if (body_error)
      std::rethrow_exception(frame_error);
  }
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
