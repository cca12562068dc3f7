#pragma once
// The two halves of a registered ConnectSlot stream: the inbound task that moves the Ostrel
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

// Feeds `inbound` (waiting while two frames are queued) until the stream ends or fails, a
// second hello arrives or the slot is gone, then removes the slot with that reason (a
// no-op when the slot was removed or taken over meanwhile). Started once per slot, never
// awaited.
boost::asio::awaitable<void> pump_slot_inbound(std::shared_ptr<pool::NodePool> pool,
                                               grpc::MessageStreamPtr<proto::SlotFrame> messages,
                                               lib::Sender<proto::SlotFrame> inbound,
                                               std::string node_id, std::string slot_id,
                                               std::string connection_id);

// The response stream of a slot: every queued frame in order; once the slot is closed, the
// frames queued before the close and then CANCELLED with the close reason; a queued final
// status ends it with that status.
grpc::MessageStreamPtr<proto::SlotFrame>
slot_outbound_stream(std::shared_ptr<pool::DataSlot> slot,
                     lib::Receiver<pool::OutboundItem> outbound);

} // namespace ostrel::router::gateway
