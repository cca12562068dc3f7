#pragma once
// The lease of one data slot for one request. Move-only; a move disarms the source.
// Ending it cleanly (complete) returns the slot to its node's idle queue and wakes one
// waiting request; discarding it while armed abandons it: the Ostrel Server is offered a
// Cancel with the finish reason, the slot is retired and in_flight lowered, exactly once.

#include "router/pool/data_slot.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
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
            std::string request_id);
  SlotGuard(SlotGuard&& other) noexcept;
  // Abandons this lease first when it is still armed.
  SlotGuard& operator=(SlotGuard&& other) noexcept;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard();

  const std::string& node_id() const { return node_id_; }
  const std::string& request_id() const { return request_id_; }
  const std::shared_ptr<DataSlot>& slot() const { return slot_; }
  const std::shared_ptr<NodePool>& pool() const { return pool_; }
  const std::string& finish_reason() const { return finish_reason_; }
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
  std::string request_id_;
  std::shared_ptr<NodePool> pool_;
  std::shared_ptr<DataSlot> slot_;
  std::string finish_reason_;
  bool armed_ = false;
  boost::asio::any_io_executor executor_;
};

// Checks one received frame against the lease's request id and the data size limit.
RecvResult check_response_frame(std::string_view request_id, std::optional<proto::SlotFrame> frame);

// The release of an abandoned lease; never waits: offers Cancel{reason} without waiting,
// removes the slot, closes it with `reason`, lowers in_flight once and wakes all waits.
void release_abandoned_lease(const std::string& request_id, const std::shared_ptr<NodePool>& pool,
                             const std::shared_ptr<DataSlot>& slot, const std::string& reason);

// What one response wait saw: the lease's next frame, the body task's result, or both when
// they came in the same turn.
template <class BodyResult> struct ResponseWait {
  std::optional<RecvResult> frame;
  std::optional<BodyResult> body;
};

namespace detail {
struct ReceivedFrame {
  RecvResult value;
};
inline boost::asio::awaitable<ReceivedFrame> receive_frame(SlotGuard& lease) {
  RecvResult value = co_await lease.recv();
  co_return ReceivedFrame{std::move(value)};
}
} // namespace detail

// Waits for the lease's next frame (SlotGuard::recv) and for the end of the request-body
// task, which `body_done()` awaits, whichever comes first; a queued frame is taken at once.
// The body branch is left out once the caller has seen that task finish. Both results come
// back when both completed, so neither a frame nor the task's result is ever dropped.
// Strand required.
template <class BodyDone>
auto recv_response_frame(SlotGuard& lease, BodyDone&& body_done, bool body_finished)
    -> boost::asio::awaitable<ResponseWait<typename std::invoke_result_t<BodyDone&>::value_type>> {
  using Result = ResponseWait<typename std::invoke_result_t<BodyDone&>::value_type>;
  namespace experimental = boost::asio::experimental;
  Result result;
  if (auto ready = lease.try_recv()) {
    result.frame = std::move(*ready);
    co_return result;
  }
  if (body_finished) {
    RecvResult only = co_await lease.recv();
    result.frame = std::move(only);
    co_return result;
  }
  // Named values only: GCC 12 mishandles class temporaries inside a co_await expression.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto frame_wait =
      boost::asio::co_spawn(executor, detail::receive_frame(lease), boost::asio::deferred);
  auto body_wait = boost::asio::co_spawn(executor, body_done(), boost::asio::deferred);
  auto group = experimental::make_parallel_group(std::move(frame_wait), std::move(body_wait));
  auto both = group.async_wait(experimental::wait_for_one(), boost::asio::use_awaitable);
  auto [order, frame_error, frame, body_error, body] = co_await std::move(both);
  (void)order;
  if (!frame_error)
    result.frame = std::move(frame.value);
  if (!body_error)
    result.body = std::move(body);
  if (frame_error && body_error)
    std::rethrow_exception(frame_error);
  co_return result;
}

} // namespace ostrel::router::pool
