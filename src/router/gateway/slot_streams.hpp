#pragma once
// The two halves of a registered ConnectSlot stream: the inbound side that moves the Ostrel
// Server's frames into the slot, and the response stream that carries the router's frames.

#include "lib/async/channel.hpp"
#include "proto/grpc/stream.hpp"
#include "proto/messages.hpp"
#include "router/pool/data_slot.hpp"
#include "router/pool/node_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace ostrel::router::gateway {

// Moves the stream's frames into `inbound` as they arrive (what one read brought as one
// item; while two items are queued it stops reading, so flow control holds the peer) until
// the stream ends or fails, a second hello arrives or the slot is gone; then removes `slot`
// with that reason (a no-op when the slot was removed or taken over meanwhile). Runs
// from the stream's and the queue's callbacks on `executor`, without a task; the returned
// handle keeps it, and dropping it ends it as at the end of the stream.
std::shared_ptr<void> start_slot_inbound(std::shared_ptr<pool::NodePool> pool,
                                         std::shared_ptr<const pool::DataSlot> slot,
                                         grpc::MessageStreamPtr<proto::SlotFrame> messages,
                                         lib::Sender<pool::SlotFrames> inbound,
                                         boost::asio::any_io_executor executor);

// The response stream of a slot: the ready frame, then every queued frame in order; once the slot
// is closed, the frames queued before the close and then CANCELLED with the close reason; a queued
// final status ends it with that status. It keeps `inbound_side` while it lives.
grpc::MessageStreamPtr<proto::SlotFrame>
slot_outbound_stream(std::shared_ptr<pool::DataSlot> slot,
                     lib::Receiver<pool::OutboundItem> outbound,
                     boost::asio::any_io_executor executor, std::shared_ptr<void> inbound_side);

} // namespace ostrel::router::gateway
