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

// Starts both halves of a registered slot stream, one object, and returns it: it is the
// response stream, and keeps both halves while it lives.
//
// The inbound side moves the stream's frames into `inbound` as they arrive (what one read
// brought as one item; while two items are queued it stops reading, so flow control holds
// the peer) until the stream ends or fails, a second hello arrives or the slot is gone; then
// removes `slot` with that reason (a no-op when the slot was removed or taken over
// meanwhile). It runs from the stream's and the queue's callbacks on `executor`, without a
// task; the response stream's end ends it as at the end of the stream.
//
// The response stream: the ready frame, then every queued frame of `outbound` in order;
// once the slot is closed, the frames queued before the close and then CANCELLED with the
// close reason; a queued final status ends it with that status.
grpc::MessageStreamPtr<proto::SlotFrame> start_slot_streams(
    std::shared_ptr<pool::NodePool> pool, std::shared_ptr<pool::DataSlot> slot,
    grpc::MessageStreamPtr<proto::SlotFrame> messages, lib::Sender<pool::SlotFrames> inbound,
    lib::Receiver<pool::OutboundItem> outbound, boost::asio::any_io_executor executor);

} // namespace ostrel::router::gateway
