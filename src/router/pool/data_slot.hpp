#pragma once
// The router's end of one ConnectSlot stream: a slot record with a close reason and a
// bounded channel in each direction (capacity 2, so a slow peer slows the sender). An item
// may carry a few frames that go together (a small request's head, body and end; what one
// read of the stream brought), so that they cross between threads in one hand-off.

#include "lib/async/channel.hpp"
#include "lib/async/watch.hpp"
#include "proto/grpc/status.hpp"
#include "proto/messages.hpp"
#include "router/pool/slot_frames.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel::router::pool {

// An item toward the Ostrel Server: a frame, frames that go together, or a final status
// that ends the stream.
using OutboundItem = std::variant<proto::SlotFrame, grpc::Status, SlotFrames>;

// Absent while the slot is open; the first reason once it is closed.
using CloseReason = std::optional<std::string>;
using CloseWatch = lib::WatchReceiver<CloseReason>;

// Tells a slot's stream from the one that took the slot over after it (same node, same
// slot identifier).
using SlotConnectionId = std::uint64_t;

inline constexpr std::string_view SLOT_DISCONNECTED = "slot disconnected";
inline constexpr std::string_view SLOT_CLOSED = "slot closed";

class DataSlot {
public:
  // `close_state` is the state behind `close_reason`, held so that a watcher keeps it.
  DataSlot(std::string node_id, std::string slot_id, SlotConnectionId connection_id,
           lib::WatchSender<CloseReason> close_reason,
           std::weak_ptr<lib::detail::WatchState<CloseReason>> close_state,
           lib::Sender<OutboundItem> outbound, lib::Receiver<SlotFrames> inbound);

  DataSlot(const DataSlot&) = delete;
  DataSlot& operator=(const DataSlot&) = delete;

  const std::string& node_id() const { return node_id_; }
  const std::string& slot_id() const { return slot_id_; }
  SlotConnectionId connection_id() const { return connection_id_; }
  // Which of its node's Ostrel Server instances the slot belongs to (NodeEntry::
  // server_generation), set when it is registered; read and set under the pool lock.
  std::uint32_t server_generation() const { return server_generation_; }
  void set_server_generation(std::uint32_t generation) { server_generation_ = generation; }

  // Closes the slot for good. The first reason is kept; every call wakes every watcher,
  // whether or not one exists, the reader of `outbound` and the reader of the slot (their
  // receives then return nothing once the queue is empty) and a waiting sender. Never waits.
  void close(std::string_view reason);
  // Ends the reader's waits for good without closing the slot: recv() returns nothing once
  // no frame is queued. For a lease whose client has gone (its slot is retired). Any thread.
  void interrupt_reader();
  // Once: the reader's pending or next recv() that finds no frame returns nothing (how the
  // lease's request-body task tells the reader that it ended). Any thread.
  void wake_reader() { inbound_.wake(); }
  void clear_reader_wake() { inbound_.clear_wake(); }
  CloseReason close_reason() const { return close_reason_.borrow(); }
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  // A watcher that counts the current value as seen.
  CloseWatch watch_close() const;

  // Queues one frame toward the Ostrel Server, waiting for room but giving up as soon as
  // the slot closes. Ok, or UNAVAILABLE "slot disconnected" (closed before or while
  // waiting) or "slot closed" (the outbound stream is gone). The caller's executor must be
  // a strand.
  boost::asio::awaitable<grpc::Status> send(proto::SlotFrame frame);
  // The same when it needs no wait: the status, or nothing (and `frame` untouched) while
  // the queue is full. A writer of the slot that waits on the calling thread writes the
  // frame before this returns: call it holding no lock.
  std::optional<grpc::Status> try_send(proto::SlotFrame& frame);
  // Frames that go out together, as one item; the same results as try_send.
  std::optional<grpc::Status> try_send(SlotFrames& frames);

  // Offers an item without waiting; false when the queue is full or its reader is gone.
  bool offer(OutboundItem item);
  bool offer_final_status(grpc::Status status) { return offer(OutboundItem{std::move(status)}); }

  // The next frame from the Ostrel Server: a queued frame comes before the close; nothing
  // once the slot is closed (or its reader interrupted or woken) with no frame queued, or
  // the inbound task has ended. One reader at a time (the lease's request); a receive
  // abandoned before it returns takes no frame.
  boost::asio::awaitable<std::optional<proto::SlotFrame>> recv();

  // A frame that is already queued, without waiting; nothing when none is queued.
  std::optional<proto::SlotFrame> try_recv();

  // Whether try_recv() would return a frame now.
  bool has_frame();

private:
  std::string node_id_;
  std::string slot_id_;
  SlotConnectionId connection_id_;
  lib::WatchSender<CloseReason> close_reason_;
  std::weak_ptr<lib::detail::WatchState<CloseReason>> close_state_;
  std::atomic<bool> closed_{false}; // set once the reason is stored
  std::uint32_t server_generation_ = 0;
  lib::Sender<OutboundItem> outbound_;
  lib::Receiver<SlotFrames> inbound_;
  // The reader's side of the item taken last: its frames not yet returned.
  FrameBatch received_;
};

// A new slot and the two stream ends that do not go into it.
struct SlotEnds {
  std::shared_ptr<DataSlot> slot;
  lib::Receiver<OutboundItem> outbound; // for the response stream
  lib::Sender<SlotFrames> inbound;      // for the inbound side
};

// Creates both channels with STREAM_CHANNEL_CAPACITY and the slot record around them, all
// in one allocation that lives while the slot or either end does.
SlotEnds make_data_slot(std::string node_id, std::string slot_id, SlotConnectionId connection_id);

// A new identifier of a slot's stream, unique in the process.
SlotConnectionId new_slot_connection_id();

// CANCELLED with the close reason as its message ("" while the slot is open).
grpc::Status slot_close_status(const DataSlot& slot);

} // namespace ostrel::router::pool
