/*
 * Ends a lease exactly once. Either complete hands the slot back through release_slot, or abandon
 * (from the destructor or a move assignment) cancels the request, removes and closes the slot,
 * lowers in_flight and wakes every wait. armed_ guards both paths, and a moved-from guard is
 * disarmed. abandon posts the release to the guard's executor when that context still runs;
 * otherwise the release runs where the AbandonedRelease is destroyed. Received frames pass through
 * check_response_frame.
 */
#include "router/pool/slot_guard.hpp"

#include "router/pool/node_pool.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace ostrel::router::pool {

namespace {

// Runs the release when it is run or, failing that, when it is destroyed: a handler that
// a stopping io_context destroys without running still releases the lease.
class AbandonedRelease {
public:
  AbandonedRelease(proto::RequestId request_id, std::shared_ptr<NodePool> pool,
                   std::shared_ptr<DataSlot> slot, std::string reason)
      : request_id_(std::move(request_id)), pool_(std::move(pool)), slot_(std::move(slot)),
        reason_(std::move(reason)) {}
  AbandonedRelease(AbandonedRelease&&) noexcept = default;
  AbandonedRelease& operator=(AbandonedRelease&&) = delete;
  ~AbandonedRelease() { run(); }

  void run() noexcept {
    // Moving pool_ out makes the release one-shot: a moved-from or already-run instance holds a
    // null pool, so its destructor does nothing.
    if (auto pool = std::move(pool_))
      release_abandoned_lease(request_id_, pool, slot_, reason_);
  }

private:
  proto::RequestId request_id_;
  std::shared_ptr<NodePool> pool_;
  std::shared_ptr<DataSlot> slot_;
  std::string reason_;
};

bool executor_running(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  // An empty executor counts as not running, so the release runs on the spot.
  if (!executor)
    return false;
  if (const auto* io = executor.target<IoExecutor>())
    return !io->context().stopped();
  if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>())
    return !strand->get_inner_executor().context().stopped();
  // Executors of other types cannot be inspected here and are assumed to be running.
  return true;
}

} // namespace

SlotGuard::SlotGuard(std::shared_ptr<NodePool> pool, std::shared_ptr<DataSlot> slot,
                     std::string node_id, proto::RequestId request_id)
    : node_id_(std::move(node_id)), request_id_(std::move(request_id)), pool_(std::move(pool)),
      slot_(std::move(slot)), armed_(true) {}

SlotGuard::SlotGuard(SlotGuard&& other) noexcept
    : node_id_(std::move(other.node_id_)), request_id_(std::move(other.request_id_)),
      pool_(std::move(other.pool_)), slot_(std::move(other.slot_)),
      finish_reason_(std::move(other.finish_reason_)), armed_(std::exchange(other.armed_, false)),
      executor_(std::move(other.executor_)) {}

SlotGuard& SlotGuard::operator=(SlotGuard&& other) noexcept {
  if (this != &other) {
    abandon();
    node_id_ = std::move(other.node_id_);
    request_id_ = std::move(other.request_id_);
    pool_ = std::move(other.pool_);
    slot_ = std::move(other.slot_);
    finish_reason_ = std::move(other.finish_reason_);
    armed_ = std::exchange(other.armed_, false);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

SlotGuard::~SlotGuard() {
  abandon();
}

void SlotGuard::abandon() noexcept {
  if (!std::exchange(armed_, false))
    return;
  // Built before the executor check so that every early return still releases the lease in its
  // destructor.
  AbandonedRelease release(std::move(request_id_), std::move(pool_), std::move(slot_),
                           std::string(finish_reason()));
  if (!executor_running(executor_))
    return; // released on the way out
  try {
    // A destructor may run anywhere, even inside another section of the pool, so the
    // release goes to a task of its own.
    boost::asio::post(executor_, [release = std::move(release)]() mutable { release.run(); });
  } catch (...) {
    // Whichever copy still holds the lease releases it when destroyed.
  }
}

boost::asio::awaitable<grpc::Status> SlotGuard::send(proto::SlotFrame frame) {
  // The local copy keeps the slot alive across the suspension even if the guard is moved or
  // destroyed meanwhile.
  auto slot = slot_;
  co_return co_await slot->send(std::move(frame));
}

boost::asio::awaitable<RecvResult> SlotGuard::recv() {
  auto slot = slot_;
  auto frame = co_await slot->recv();
  co_return check_response_frame(request_id_, std::move(frame));
}

std::optional<RecvResult> SlotGuard::try_recv() {
  auto frame = slot_->try_recv();
  if (!frame)
    return std::nullopt;
  return check_response_frame(request_id_, std::move(frame));
}

void SlotGuard::complete() {
  // A disarmed guard does nothing, whether it was already completed, abandoned or moved from.
  if (!std::exchange(armed_, false))
    return;
  // A wake left by this request's body task must not end the next lease's first wait.
  slot_->clear_reader_wake();
  pool_->release_slot(*this);
}

RecvResult check_response_frame(std::string_view request_id,
                                std::optional<proto::SlotFrame> frame) {
  // A missing frame means the stream ended. A frame is checked for its request identifier before
  // its size, and only Data payloads are size-checked.
  if (!frame)
    return grpc::make_status(grpc::Code::Unavailable, "data slot request stream closed");
  if (frame->request_id != request_id)
    return grpc::make_status(grpc::Code::DataLoss,
                             "data slot returned the wrong request identifier");
  if (const auto* data = std::get_if<proto::Data>(&frame->payload);
      data != nullptr && data->bytes.size() > proto::MAX_DATA_FRAME_BYTES)
    return grpc::make_status(grpc::Code::DataLoss, "response data frame exceeds the size limit");
  return std::move(*frame);
}

void release_abandoned_lease(const proto::RequestId& request_id,
                             const std::shared_ptr<NodePool>& pool,
                             const std::shared_ptr<DataSlot>& slot, const std::string& reason) {
  // The cancel is offered first so the peer hears why. remove_slot acts only if the slot's
  // connection still owns it, and then the slot is closed.
  slot->offer(proto::SlotFrame{request_id, proto::Cancel{reason}});
  pool->remove_slot(slot->node_id(), slot->slot_id(), slot->connection_id(), reason);
  slot->close(reason);
  pool->with_state([&](PoolState& state) {
    // The node is looked up by identifier, since a sweep may have moved or removed it.
    if (auto it = state.index.find(slot->node_id()); it != state.index.end()) {
      auto& node = state.nodes[it->second];
      // in_flight stops at zero and never wraps.
      if (node.in_flight > 0)
        --node.in_flight;
    }
  });
  // Every wait is woken because a slot left the pool and capacity changed.
  pool->notify().notify_waiters();
}

} // namespace ostrel::router::pool
