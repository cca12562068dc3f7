#pragma once
// The lease of one data slot for one request. Move-only; a move disarms the source.
// Ending it cleanly (complete) returns the slot to its node's idle queue and wakes one
// waiting request; discarding it while armed abandons it: the Ostrel Server is offered a
// Cancel with the finish reason, the slot is retired and in_flight lowered, exactly once.

#include "proto/request_id.hpp"
#include "router/pool/data_slot.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostrel::router::pool {

class NodePool;

// A frame for the lease, or the status that ends the receive.
using RecvResult = std::variant<proto::SlotFrame, grpc::Status>;

inline constexpr std::string_view LEASE_DEFAULT_FINISH_REASON = "client_disconnected";

class SlotGuard {
public:
  // Armed, with finish reason "client_disconnected". Made by NodePool::acquire_slot.
  SlotGuard(std::shared_ptr<NodePool> pool, std::shared_ptr<DataSlot> slot, std::string node_id,
            proto::RequestId request_id);
  SlotGuard(SlotGuard&& other) noexcept;
  // Abandons this lease first when it is still armed.
  SlotGuard& operator=(SlotGuard&& other) noexcept;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard();

  const std::string& node_id() const { return node_id_; }
  const proto::RequestId& request_id() const { return request_id_; }
  const std::shared_ptr<DataSlot>& slot() const { return slot_; }
  const std::shared_ptr<NodePool>& pool() const { return pool_; }
  std::string_view finish_reason() const {
    return finish_reason_ ? std::string_view(*finish_reason_) : LEASE_DEFAULT_FINISH_REASON;
  }
  void set_finish_reason(std::string reason) { finish_reason_ = std::move(reason); }
  bool armed() const { return armed_; }

  // Where an abandoned release runs. Without one (or once its io_context has stopped) the
  // release runs at once in the destructor.
  void bind_executor(boost::asio::any_io_executor executor) { executor_ = std::move(executor); }

  // DataSlot::send on the leased slot; the frame already carries the request id.
  boost::asio::awaitable<grpc::Status> send(proto::SlotFrame frame);

  // The next frame of this request: UNAVAILABLE "data slot request stream closed" when the
  // slot has closed or its inbound task ended with nothing queued; DATA_LOSS for a frame of
  // another request or a data payload over MAX_DATA_FRAME_BYTES (that frame is dropped).
  boost::asio::awaitable<RecvResult> recv();
  // The same for a frame already queued, without waiting; nothing when none is queued.
  std::optional<RecvResult> try_recv();

  // The clean end: NodePool::release_slot, then disarmed. Does nothing on a disarmed lease.
  void complete();

private:
  void abandon() noexcept;

  std::string node_id_;
  proto::RequestId request_id_;
  std::shared_ptr<NodePool> pool_;
  std::shared_ptr<DataSlot> slot_;
  std::optional<std::string> finish_reason_; // the default until set: no copy per lease
  bool armed_ = false;
  boost::asio::any_io_executor executor_;
};

// Checks one received frame against the lease's request id and the data size limit.
RecvResult check_response_frame(std::string_view request_id, std::optional<proto::SlotFrame> frame);

// The release of an abandoned lease; never waits: offers Cancel{reason} without waiting,
// removes the slot, closes it with `reason`, lowers in_flight once and wakes all waits.
void release_abandoned_lease(const proto::RequestId& request_id,
                             const std::shared_ptr<NodePool>& pool,
                             const std::shared_ptr<DataSlot>& slot, const std::string& reason);

// What one response wait saw: the lease's next frame, the body task's result, or both when
// they came in the same turn.
template <class BodyResult> struct ResponseWait {
  std::optional<RecvResult> frame;
  std::optional<BodyResult> body;

  // Built by a call, not by braces, inside the coroutine below (ARCHITECTURE.md, "g++ 12 and
  // co_await").
  static ResponseWait of_frame(std::optional<RecvResult> frame) {
    ResponseWait wait;
    wait.frame = std::move(frame);
    return wait;
  }
  static ResponseWait of_body(std::optional<BodyResult> body) {
    ResponseWait wait;
    wait.body = std::move(body);
    return wait;
  }
};

// Waits for the lease's next frame (SlotGuard::recv), or for the end of the request-body
// task: the task wakes the slot's reader (DataSlot::wake_reader) as it ends, and
// `body_result()` returns, without waiting, what it ended with (nothing while it runs). A
// queued frame is taken at once; once the caller has seen the task end (`body_finished`),
// only frames count. When the slot closes, its failure is the frame's, and the task's
// result is left for a later call. A result taken from `body_result()` is always returned.
// Strand required.
template <class BodyResult>
auto recv_response_frame(SlotGuard& lease, BodyResult&& body_result, bool body_finished)
    -> boost::asio::awaitable<
        ResponseWait<typename std::invoke_result_t<BodyResult&>::value_type>> {
  // Few named locals: each one takes room in the coroutine frame, which Asio recycles only
  // while it stays small.
  using Wait = ResponseWait<typename std::invoke_result_t<BodyResult&>::value_type>;
  auto slot = lease.slot();
  if (slot->has_frame())
    co_return Wait::of_frame(lease.try_recv());
  // The frame side comes first: a closed slot is its failure, even when the task has also
  // failed on it.
  if (slot->is_closed())
    co_return Wait::of_frame(check_response_frame(lease.request_id(), std::nullopt));
  std::optional<typename std::invoke_result_t<BodyResult&>::value_type> ended;
  if (body_finished)
    slot->clear_reader_wake();
  else
    ended = body_result();
  if (ended)
    co_return Wait::of_body(std::move(ended));
  auto frame = co_await slot->recv();
  // Woken by the task's end (unless the slot closed meanwhile).
  if (!body_finished && !frame && !slot->is_closed()) {
    ended = body_result();
    if (ended)
      co_return Wait::of_body(std::move(ended));
  }
  co_return Wait::of_frame(check_response_frame(lease.request_id(), std::move(frame)));
}

} // namespace ostrel::router::pool
