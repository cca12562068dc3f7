#include "router/http/execute_handler.hpp"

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
  const std::string& node = transfer.lease().node_id();
  add_router_headers(head_in, node, trace->request_id());
  trace->set_http_status(head_in.status);
  if (head_in.status == 503)
    pool->cool_down(node);

  // The relay flushes before each wait: a response whose frames are all here goes out in
  // one write.
  response.hold_output();
  std::optional<bool> head_written = response.write_head_now(head_in.status, head_in.headers);
  if (!head_written)
    head_written = co_await response.write_head(head_in.status, std::move(head_in.headers));
  if (!*head_written) {
    co_await transfer.stop_body();
    co_return;
  }
  co_await relay_response_body(transfer, response);
}

// The head, the whole body and the end as one item, when the body is all here and the slot
// has room: the result of that send. Otherwise nothing, with `head_frame` as it was and what
// was read of the body in `already`. Not a coroutine: the batch stays out of the caller's frame.
std::optional<grpc::Status> try_send_whole(pool::SlotGuard& lease, proto::SlotFrame& head_frame,
                                           ostrel::http::RequestBody& body,
                                           std::optional<std::uint64_t> declared,
                                           std::uint64_t limit,
                                           std::vector<ostrel::http::BodyChunk>& already,
                                           RequestTrace& trace) {
  auto whole = whole_body(body, declared, limit, already);
  if (!whole)
    return std::nullopt;
  const std::uint64_t size = whole->size();
  pool::SlotFrames frames;
  frames.push_back(std::move(head_frame));
  if (!whole->empty())
    frames.push_back(proto::SlotFrame{lease.request_id(), proto::Data{std::move(*whole)}});
  frames.push_back(proto::SlotFrame{lease.request_id(), proto::BodyEnd{}});
  auto sent = lease.slot()->try_send(frames);
  if (sent) {
    if (sent->ok())
      trace.add_request_bytes(size);
    return sent;
  }
  // No room: the frames go one by one, the body from the task.
  head_frame = std::move(frames.front());
  if (frames.size() == 3)
    already.push_back(
        ostrel::http::BodyChunk{ostrel::http::BodyChunk::Kind::Data,
                                std::move(std::get<proto::Data>(frames[1].payload).bytes),
                                {}});
  already.push_back(ostrel::http::BodyChunk{ostrel::http::BodyChunk::Kind::End, {}, {}});
  return std::nullopt;
}

// The whole request is on the slot: only the answer is left.
asio::awaitable<void> forward_sent(const std::shared_ptr<pool::NodePool>& pool,
                                   ostrel::http::Response& response,
                                   const std::shared_ptr<RequestTrace>& trace,
                                   pool::SlotGuard& lease) {
  Transfer transfer(std::move(lease), BodyTask{}, trace, response);
  co_await forward(pool, response, trace, transfer);
}

// The head is on the slot: the body task, then the answer.
asio::awaitable<void>
forward_with_body(const std::shared_ptr<pool::NodePool>& pool, ostrel::http::Request& request,
                  ostrel::http::Response& response, const std::shared_ptr<RequestTrace>& trace,
                  pool::SlotGuard& lease, std::optional<std::uint64_t> declared,
                  std::vector<ostrel::http::BodyChunk> already) {
  const auto executor = co_await asio::this_coro::executor;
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

// From the leased slot on: head, body task, first frame, answer. The trace is released by
// the caller once this returns. The steps after the head are coroutines of their own, so
// that every frame on the road stays small enough for Asio's per-thread frame cache.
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
  bool whole_sent = false;
  if (!response.peer_gone() && !response.drain_expired()) {
    sent = try_send_whole(lease, head_frame, *request.body, declared,
                          pool->config().max_request_bytes, already, *trace);
    whole_sent = sent.has_value();
    // Room on the slot: the head goes without a race against the client's leaving.
    if (!sent)
      sent = lease.slot()->try_send(head_frame);
  }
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
  if (whole_sent) {
    co_await forward_sent(pool, response, trace, lease);
    co_return;
  }
  co_await forward_with_body(pool, request, response, trace, lease, declared, std::move(already));
}

// The body length the request declares, or the error that refuses it before any slot is
// asked for: a length the transport cannot frame the body by is as unreadable as a
// malformed one.
Forwarded<std::optional<std::uint64_t>> declared_length(const ostrel::http::Request& request,
                                                        std::uint64_t limit) {
  if (request.unusable_length)
    return ForwardError::invalid_request(ForwardError::invalid_content_length);
  auto length = content_length(request.headers);
  if (const auto* declared = std::get_if<0>(&length); declared && *declared && **declared > limit)
    return ForwardError::too_large();
  return length;
}

using Admission = std::variant<pool::SlotGuard, pool::AdmissionError>;

// An idle slot's lease into `admitted` when there is one now: no wait, so no race against
// the client's leaving, and no coroutine. Writes into the caller's value rather than
// returning one, which would take a second place in the caller's frame.
void admit_now(pool::NodePool& pool, const ostrel::http::Response& response,
               const std::optional<std::string>& preferred, std::string_view request_id,
               std::optional<Admission>& admitted) {
  if (response.peer_gone() || response.drain_expired())
    return;
  if (auto ready = pool.acquire_slot(preferred, request_id))
    admitted.emplace(std::move(*ready));
}

// A lease or the pool's refusal into `admitted` after a wait in the queue; it stays empty
// when the client leaves (or the drain's bound passes) first.
asio::awaitable<void> admit_queued(const std::shared_ptr<pool::NodePool>& pool,
                                   ostrel::http::Response& response,
                                   std::optional<std::string> preferred,
                                   std::string_view request_id,
                                   std::optional<Admission>& admitted) {
  auto admission = pool->wait_for_slot(std::move(preferred), std::string(request_id));
  admitted = co_await unless_peer_gone(response, std::move(admission));
  if (admitted && response.peer_gone()) {
    // Leased in the same turn as the client left: nothing was sent on it.
    if (auto* lease = std::get_if<pool::SlotGuard>(&*admitted))
      lease->complete();
    admitted.reset();
  }
}

} // namespace

asio::awaitable<void> execute_handler(std::shared_ptr<pool::NodePool> pool,
                                      OpenRequests::Entry /*counted*/,
                                      ostrel::http::Request& request,
                                      ostrel::http::Response& response) {
  auto trace = RequestTrace::create();
  auto preferred = preferred_node(request.headers);
  const auto length = declared_length(request, pool->config().max_request_bytes);
  if (const auto* error = std::get_if<ForwardError>(&length)) {
    auto reply = answer(response, *error, *trace);
    co_await std::move(reply);
    co_return;
  }
  const auto declared = std::get<0>(length);

  trace->start_queue_wait(std::chrono::steady_clock::now());
  std::optional<Admission> admitted;
  admit_now(*pool, response, preferred, trace->request_id(), admitted);
  if (!admitted)
    co_await admit_queued(pool, response, std::move(preferred), trace->request_id(), admitted);
  if (!admitted) {
    if (!response.drain_expired() || response.peer_gone())
      co_return; // went away while queued: no answer, "client_disconnected"
    trace->end_queue_wait(std::chrono::steady_clock::now());
    auto reply = answer_unsent(response, *trace);
    co_await std::move(reply);
    co_return;
  }
  trace->end_queue_wait(std::chrono::steady_clock::now());
  if (const auto* refused = std::get_if<pool::AdmissionError>(&*admitted)) {
    const auto error = *refused == pool::AdmissionError::QueueFull ? ForwardError::queue_full()
                                                                   : ForwardError::queue_timeout();
    auto reply = answer(response, error, *trace);
    co_await std::move(reply);
    co_return;
  }
  co_await tunnel(pool, request, response, trace, std::get<pool::SlotGuard>(*admitted), declared);
}

} // namespace ostrel::router::http
