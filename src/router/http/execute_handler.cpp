#include "router/http/execute_handler.hpp"

#include "headers/forwarded.hpp"
#include "headers/proto_header.hpp"
#include "router/http/body_pump.hpp"
#include "router/http/content_length.hpp"
#include "router/http/forward_error.hpp"
#include "router/http/request_head.hpp"
#include "router/http/request_trace.hpp"
#include "router/http/response_head.hpp"
#include "router/http/transfer.hpp"
#include "router/pool/slot_guard.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::router::http {

namespace asio = boost::asio;
using ostrel::http::Headers;

namespace {

// Not a coroutine: the answer is built (and the trace told) before anything waits.
asio::awaitable<void> answer(ostrel::http::Response& response, ForwardError error,
                             RequestTrace& trace) {
  return send_answer(response, error.response(trace));
}

// At the drain's bound, before anything reached a server: an answer that may be retried.
asio::awaitable<void> answer_unsent(ostrel::http::Response& response, RequestTrace& trace) {
  return answer(response, ForwardError::queue_timeout(), trace);
}

// The body's bytes when all of it is already here, fits the limit and matches the declared
// length; otherwise nothing, with what was read kept in `read` for the body task.
std::optional<std::string> whole_body(ostrel::http::RequestBody& body,
                                      std::optional<std::uint64_t> declared, std::uint64_t limit,
                                      std::vector<ostrel::http::BodyChunk>& read) {
  using Kind = ostrel::http::BodyChunk::Kind;
  auto first = body.try_read(proto::MAX_DATA_FRAME_BYTES);
  if (!first)
    return std::nullopt;
  if (first->kind == Kind::End && (!declared || *declared == 0))
    return std::string();
  if (first->kind != Kind::Data) {
    read.push_back(std::move(*first));
    return std::nullopt;
  }
  auto second = body.try_read(proto::MAX_DATA_FRAME_BYTES);
  const std::uint64_t size = first->bytes.size();
  if (second && second->kind == Kind::End && size <= limit && (!declared || *declared == size))
    return std::move(first->bytes);
  read.push_back(std::move(*first));
  if (second)
    read.push_back(std::move(*second));
  return std::nullopt;
}

// From the first frame on: the answer's head, then its body. Returns once the body task
// has stopped, unless it is cancelled.
asio::awaitable<void> forward(const std::shared_ptr<pool::NodePool>& pool,
                              ostrel::http::Response& response,
                              const std::shared_ptr<RequestTrace>& trace, Transfer& transfer) {
  auto first = co_await transfer.next_frame_unless_gone();
  if (!first) {
    co_await transfer.stop_body();
    co_return;
  }
  auto decoded = std::holds_alternative<ForwardError>(*first)
                     ? Forwarded<DecodedHead>(std::get<ForwardError>(*first))
                     : decode_response_head(std::get<proto::SlotFrame>(std::move(*first)));
  if (auto* error = std::get_if<ForwardError>(&decoded)) {
    const ForwardError failure = transfer.fail(*error);
    co_await transfer.stop_body();
    {
      // The lease goes (abandoned, with the failure's reason) before the answer is written.
      Transfer gone = std::move(transfer);
    }
    auto reply = answer(response, failure, *trace);
    co_await std::move(reply);
    co_return;
  }
  auto& head_in = std::get<DecodedHead>(decoded);
  const std::string node = transfer.lease().node_id();
  headers::replace(head_in.headers, "x-ostrel-node", node);
  headers::replace(head_in.headers, "x-request-id", trace->request_id());
  trace->set_http_status(head_in.status);
  if (head_in.status == 503)
    pool->cool_down(node);

  // The relay flushes before each wait: a response whose frames are all here goes out in
  // one write.
  response.hold_output();
  if (!co_await response.write_head(head_in.status, std::move(head_in.headers))) {
    co_await transfer.stop_body();
    co_return;
  }
  co_await relay_response_body(transfer, response);
}

// From the leased slot on: head, body task, first frame, answer. The trace is released by
// the caller once this returns.
asio::awaitable<void> tunnel(const std::shared_ptr<pool::NodePool>& pool,
                             ostrel::http::Request& request, ostrel::http::Response& response,
                             const std::shared_ptr<RequestTrace>& trace, pool::SlotGuard& lease,
                             std::optional<std::uint64_t> declared) {
  trace->set_node(lease.node_id());
  const auto executor = co_await asio::this_coro::executor;
  lease.bind_executor(executor);

  // Nothing reads the client's headers after this: they move into the head.
  proto::SlotFrame head_frame{
      lease.request_id(), request_head(std::move(request.headers), trace->request_id(), declared)};
  std::optional<grpc::Status> sent;
  std::vector<ostrel::http::BodyChunk> already;
  const bool present = !response.peer_gone() && !response.drain_expired();
  if (present) {
    // A body that is here whole goes with the head and the end, as one item.
    auto whole = whole_body(*request.body, declared, pool->config().max_request_bytes, already);
    if (whole) {
      const std::uint64_t size = whole->size();
      pool::SlotFrames frames;
      frames.push_back(std::move(head_frame));
      if (!whole->empty())
        frames.push_back(proto::SlotFrame{lease.request_id(), proto::Data{std::move(*whole)}});
      frames.push_back(proto::SlotFrame{lease.request_id(), proto::BodyEnd{}});
      sent = lease.slot()->try_send(frames);
      if (sent) {
        if (!sent->ok()) {
          lease.set_finish_reason(std::string(finish::tunnel_disconnected));
          auto reply = answer(response, ForwardError::tunnel(), *trace);
          co_await std::move(reply);
          co_return;
        }
        trace->add_request_bytes(size);
        Transfer transfer(std::move(lease), BodyTask{}, trace, response);
        co_await forward(pool, response, trace, transfer);
        co_return;
      }
      // No room: the frames go one by one, the body from the task.
      head_frame = std::move(frames.front());
      if (frames.size() == 3)
        already.push_back(
            ostrel::http::BodyChunk{ostrel::http::BodyChunk::Kind::Data,
                                    std::move(std::get<proto::Data>(frames[1].payload).bytes),
                                    {}});
      already.push_back(ostrel::http::BodyChunk{ostrel::http::BodyChunk::Kind::End, {}, {}});
    }
  }
  // Room on the slot: the head goes without a race against the client's leaving.
  if (present)
    sent = lease.slot()->try_send(head_frame);
  if (!sent) {
    auto send = lease.send(std::move(head_frame));
    sent = co_await unless_peer_gone(response, std::move(send));
  }
  if (!sent) {
    // Nothing reached the server: the slot is as good as before.
    lease.complete();
    if (response.drain_expired() && !response.peer_gone()) {
      auto reply = answer_unsent(response, *trace);
      co_await std::move(reply);
    }
    co_return;
  }
  if (!sent->ok()) {
    lease.set_finish_reason(std::string(finish::tunnel_disconnected));
    auto reply = answer(response, ForwardError::tunnel(), *trace);
    co_await std::move(reply);
    co_return;
  }

  auto slot = lease.slot();
  auto work = pump_request_body(declared, slot, trace, *request.body,
                                pool->config().max_request_bytes, std::move(already));
  BodyTask pump(executor, std::move(work), [slot] { slot->wake_reader(); });
  Transfer transfer(std::move(lease), std::move(pump), trace, response);
  // The body task reads the client's body through the connection: whatever way this ends,
  // cancellation included, the task ends first.
  std::exception_ptr failure;
  try {
    // Lets the body task run first: a body that is already here is then on the slot, and
    // the wait for the answer need not watch the task too.
    co_await asio::post(executor, asio::use_awaitable);
    co_await forward(pool, response, trace, transfer);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await transfer.stop_body();
    std::rethrow_exception(failure);
  }
}

} // namespace

asio::awaitable<void> execute_handler(std::shared_ptr<pool::NodePool> pool,
                                      ostrel::http::Request& request,
                                      ostrel::http::Response& response) {
  auto trace = RequestTrace::create();
  auto preferred = preferred_node(request.headers);

  // A length the transport cannot frame the body by is as unreadable as a malformed one.
  auto length = request.unusable_length
                    ? Forwarded<std::optional<std::uint64_t>>{ForwardError::invalid_request(
                          ForwardError::invalid_content_length)}
                    : content_length(request.headers);
  if (auto* error = std::get_if<ForwardError>(&length)) {
    auto reply = answer(response, *error, *trace);
    co_await std::move(reply);
    co_return;
  }
  const auto declared = std::get<0>(length);
  if (declared && *declared > pool->config().max_request_bytes) {
    auto reply = answer(response, ForwardError::too_large(), *trace);
    co_await std::move(reply);
    co_return;
  }

  trace->start_queue_wait(std::chrono::steady_clock::now());
  // An idle slot now: no wait, so no race against the client's leaving.
  std::optional<std::variant<pool::SlotGuard, pool::AdmissionError>> admitted;
  std::optional<pool::SlotGuard> ready;
  if (!response.peer_gone() && !response.drain_expired())
    ready = pool->acquire_slot(preferred, trace->request_id());
  if (ready) {
    const auto executor = co_await asio::this_coro::executor;
    ready->bind_executor(executor);
    admitted.emplace(std::move(*ready));
    ready.reset();
  } else {
    auto admission = pool->wait_for_slot(preferred, trace->request_id());
    admitted = co_await unless_peer_gone(response, std::move(admission));
  }
  if (admitted && response.peer_gone()) {
    // Leased in the same turn as the client left: nothing was sent on it.
    if (auto* lease = std::get_if<pool::SlotGuard>(&*admitted))
      lease->complete();
    admitted.reset();
  }
  if (!admitted) {
    if (!response.drain_expired() || response.peer_gone())
      co_return; // went away while queued: no answer, "client_disconnected"
    trace->end_queue_wait(std::chrono::steady_clock::now());
    auto reply = answer_unsent(response, *trace);
    co_await std::move(reply);
    co_return;
  }
  trace->end_queue_wait(std::chrono::steady_clock::now());
  if (auto* refused = std::get_if<pool::AdmissionError>(&*admitted)) {
    const auto error = *refused == pool::AdmissionError::QueueFull ? ForwardError::queue_full()
                                                                   : ForwardError::queue_timeout();
    auto reply = answer(response, error, *trace);
    co_await std::move(reply);
    co_return;
  }
  pool::SlotGuard lease = std::get<pool::SlotGuard>(std::move(*admitted));
  admitted.reset();
  co_await tunnel(pool, request, response, trace, lease, declared);
}

} // namespace ostrel::router::http
