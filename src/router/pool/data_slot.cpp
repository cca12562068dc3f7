#include "router/pool/data_slot.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace ostrel::router::pool {

using namespace boost::asio::experimental::awaitable_operators;

DataSlot::DataSlot(std::string node_id, std::string server_instance_id, std::string slot_id,
                   std::string connection_id, lib::Sender<OutboundItem> outbound,
                   lib::Receiver<proto::SlotFrame> inbound)
    : node_id_(std::move(node_id)), server_instance_id_(std::move(server_instance_id)),
      slot_id_(std::move(slot_id)), connection_id_(std::move(connection_id)),
      close_reason_(lib::make_watch<CloseReason>(std::nullopt).first),
      outbound_(std::move(outbound)), inbound_(std::move(inbound)) {}

void DataSlot::close(std::string_view reason) {
  close_reason_.send_modify([&](CloseReason& current) {
    if (!current)
      current.emplace(reason);
  });
  // The outbound stream waits on its queue alone; this is its close signal.
  outbound_.interrupt_receiver();
}

std::optional<grpc::Status> DataSlot::try_send(proto::SlotFrame& frame) {
  if (is_closed())
    return grpc::make_status(grpc::Code::Unavailable, std::string(SLOT_DISCONNECTED));
  OutboundItem item{std::move(frame)};
  switch (outbound_.try_send(item)) {
  case lib::TrySend::Sent:
    return grpc::Status{};
  case lib::TrySend::Closed:
    return grpc::make_status(grpc::Code::Unavailable, std::string(SLOT_CLOSED));
  case lib::TrySend::Full:
    break;
  }
  frame = std::get<proto::SlotFrame>(std::move(item));
  return std::nullopt;
}

boost::asio::awaitable<grpc::Status> DataSlot::send(proto::SlotFrame frame) {
  auto close = close_reason_.subscribe();
  if (close.borrow())
    co_return grpc::make_status(grpc::Code::Unavailable, std::string(SLOT_DISCONNECTED));
  // Room in the queue: no race against the close.
  if (auto status = try_send(frame))
    co_return std::move(*status);
  switch (co_await send_unless_closed(close, outbound_, std::move(frame))) {
  case SendOutcome::Sent:
    co_return grpc::Status{};
  case SendOutcome::ReceiverGone:
    co_return grpc::make_status(grpc::Code::Unavailable, std::string(SLOT_CLOSED));
  case SendOutcome::Closed:
    break;
  }
  co_return grpc::make_status(grpc::Code::Unavailable, std::string(SLOT_DISCONNECTED));
}

bool DataSlot::offer(OutboundItem item) {
  return outbound_.try_send(item) == lib::TrySend::Sent;
}

boost::asio::awaitable<std::optional<proto::SlotFrame>> DataSlot::recv() {
  auto lock = co_await inbound_mutex_.lock();
  auto close = close_reason_.subscribe();
  // A queued frame always comes first, also once the slot is closed.
  if (auto queued = inbound_.try_recv())
    co_return queued;
  if (close.borrow())
    co_return std::nullopt;
  auto first = co_await (inbound_.recv() || close.changed());
  if (first.index() == 0)
    co_return std::get<0>(std::move(first));
  co_return inbound_.try_recv();
}

std::optional<proto::SlotFrame> DataSlot::try_recv() {
  auto lock = inbound_mutex_.try_lock();
  if (!lock)
    return std::nullopt;
  return inbound_.try_recv();
}

SlotEnds make_data_slot(std::string node_id, std::string server_instance_id, std::string slot_id,
                        std::string connection_id) {
  auto [out_tx, out_rx] = lib::make_channel<OutboundItem>(proto::STREAM_CHANNEL_CAPACITY);
  auto [in_tx, in_rx] = lib::make_channel<proto::SlotFrame>(proto::STREAM_CHANNEL_CAPACITY);
  auto slot = std::make_shared<DataSlot>(std::move(node_id), std::move(server_instance_id),
                                         std::move(slot_id), std::move(connection_id),
                                         std::move(out_tx), std::move(in_rx));
  return SlotEnds{std::move(slot), std::move(out_rx), std::move(in_tx)};
}

boost::asio::awaitable<SendOutcome>
send_unless_closed(CloseWatch& close, lib::Sender<OutboundItem>& outbound, proto::SlotFrame frame) {
  auto first = co_await (close.changed() || outbound.send(OutboundItem{std::move(frame)}));
  if (first.index() == 0)
    co_return SendOutcome::Closed;
  co_return std::get<1>(first) ? SendOutcome::Sent : SendOutcome::ReceiverGone;
}

grpc::Status slot_close_status(const DataSlot& slot) {
  return grpc::make_status(grpc::Code::Cancelled, slot.close_reason().value_or(""));
}

} // namespace ostrel::router::pool
