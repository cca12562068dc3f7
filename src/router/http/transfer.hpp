#pragma once
// What a tunnelled request holds once its head is on the slot: the lease, the request-body
// task and the trace. Lives on the handler's strand.

#include "lib/http/exchange.hpp"
#include "proto/messages.hpp"
#include "router/http/body_task.hpp"
#include "router/http/forward_error.hpp"
#include "router/http/request_trace.hpp"
#include "router/pool/slot_guard.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace ostrel::router::http {

class Transfer {
public:
  // Until the slot is returned, the client's leaving interrupts the slot's reader, so a
  // wait for the next frame is a single wait.
  Transfer(pool::SlotGuard lease, BodyTask pump, std::shared_ptr<RequestTrace> trace,
           ostrel::http::Response& response);
  Transfer(Transfer&& other) noexcept
      : lease_(std::move(other.lease_)), pump_(std::move(other.pump_)),
        trace_(std::move(other.trace_)), response_(other.response_),
        hooked_(std::exchange(other.hooked_, false)), pump_done_(other.pump_done_),
        pending_outcome_(std::move(other.pending_outcome_)) {}
  Transfer& operator=(Transfer&&) = delete;
  ~Transfer() { unhook(); }

  // Stores the error's finish reason in the lease (the Cancel reason if it is abandoned)
  // and in the trace, and hands the error back.
  ForwardError fail(ForwardError error);

  // The lease's next frame, watching the body task meanwhile: the task's success alone does
  // not end the wait; its failure, its end without a result (Tunnel) or a failed receive
  // (DATA_LOSS: InvalidResponse; anything else: Tunnel) do. Nothing when the client goes
  // away first.
  boost::asio::awaitable<std::optional<Forwarded<proto::SlotFrame>>> next_frame_unless_gone();
  // A frame that is already queued, without waiting; nothing when the wait above would be
  // needed (or has the body task's outcome to look at first).
  std::optional<Forwarded<proto::SlotFrame>> try_next_frame();

  // At the end frame: takes the body task's result if it has already ended, then either
  // returns the slot (the whole request went through) or abandons it with
  // "request_rejected". The trace says "completed" either way.
  void finish_at_end_frame();

  // Aborts the body task and waits for it to let go; the lease, if still armed, is
  // abandoned when the Transfer goes. Call before the request's body goes away.
  boost::asio::awaitable<void> stop_body() { return pump_.stop(); }
  // A body task runs (the body did not go whole with the head): only then is there one to stop.
  bool has_body_task() const { return pump_.started(); }

  pool::SlotGuard& lease() { return lease_; }
  RequestTrace& trace() { return *trace_; }

private:
  // The body task's outcome seen by an earlier wait, when it ends this one.
  std::optional<Forwarded<proto::SlotFrame>> take_pending_outcome();
  void unhook() {
    if (std::exchange(hooked_, false))
      response_.on_peer_gone({});
  }

  pool::SlotGuard lease_;
  BodyTask pump_;
  std::shared_ptr<RequestTrace> trace_;
  ostrel::http::Response& response_;
  bool hooked_ = true;
  bool pump_done_ = false;
  // The body task's outcome when it ended in the same turn as a frame arrived; the frame
  // goes first, the outcome is taken by the next wait.
  std::optional<BodyOutcome> pending_outcome_;
};

// Streams the answer's data frames to the client until the end frame; a failure aborts the
// response (HTTP/1.1: connection closed; HTTP/2: stream reset) and abandons the lease with
// the failure's reason; a client that goes away abandons it with "client_disconnected".
// Returns once the body task has stopped.
boost::asio::awaitable<void> relay_response_body(Transfer& transfer,
                                                 ostrel::http::Response& response);

// Runs `operation` unless the client goes away (or the drain's bound passes) first; nothing
// in that case. An operation that completed in the same turn still gives its result.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_peer_gone(ostrel::http::Response& response,
                                                          boost::asio::awaitable<T> operation);

} // namespace ostrel::router::http

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace ostrel::router::http {

template <class T>
boost::asio::awaitable<std::optional<T>> unless_peer_gone(ostrel::http::Response& response,
                                                          boost::asio::awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The result is kept aside, so that one which lost the race is not dropped (a lease
  // dropped armed would retire its slot).
  auto run = [](boost::asio::awaitable<T>& op,
                std::optional<T>& out) -> boost::asio::awaitable<void> {
    T value = co_await std::move(op);
    out.emplace(std::move(value));
  };
  std::optional<T> result;
  if (response.peer_gone() || response.drain_expired())
    co_return result;
  auto work = run(operation, result);
  auto gone = response.wait_peer_gone();
  co_await (std::move(work) || std::move(gone));
  co_return result;
}

} // namespace ostrel::router::http
