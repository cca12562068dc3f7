#include "router/pool/data_slot.hpp"

namespace ostrel::router::pool {

DataSlot::DataSlot(std::string node_id, std::string server_instance_id, std::string slot_id,
                   std::string connection_id, lib::Sender<OutboundItem> outbound,
                   lib::Receiver<SlotFrames> inbound)
    : node_id_(std::move(node_id)), server_instance_id_(std::move(server_instance_id)),
      slot_id_(std::move(slot_id)), connection_id_(std::move(connection_id)),
      close_reason_(lib::make_watch<CloseReason>(std::nullopt).first),
      outbound_(std::move(outbound)), inbound_(std::move(inbound)) {}

void DataSlot::close(std::string_view reason) {
  close_reason_.send_modify([&](CloseReason& current) {
    if (!current)
      current.emplace(reason);
  });
  closed_.store(true, std::memory_order_release);
  // Every wait on the slot is a single wait on one of its queues; these are its close
  // signal: the outbound stream and the reader stop once their queue is empty, a waiting
  // sender gives up; the inbound side drops what the Ostrel Server still sends.
  outbound_.interrupt_receiver();
  outbound_.interrupt_senders();
  inbound_.interrupt();
  inbound_.close();
}

void DataSlot::interrupt_reader() {
  inbound_.interrupt();
}

namespace {

template <class Item>
std::optional<grpc::Status> try_queue(const DataSlot& slot, lib::Sender<OutboundItem>& outbound,
                                      Item& value) {
  if (slot.is_closed())
    return grpc::make_status(grpc::Code::Unavailable, std::string(SLOT_DISCONNECTED));
  OutboundItem item{std::move(value)};
  switch (outbound.try_send(item)) {
  case lib::TrySend::Sent:
    return grpc::Status{};
  case lib::TrySend::Closed:
    return grpc::make_status(grpc::Code::Unavailable, std::string(SLOT_CLOSED));
  case lib::TrySend::Full:
    break;
  }
  value = std::get<Item>(std::move(item));
  return std::nullopt;
}

} // namespace

std::optional<grpc::Status> DataSlot::try_send(proto::SlotFrame& frame) {
  return try_queue(*this, outbound_, frame);
}

std::optional<grpc::Status> DataSlot::try_send(SlotFrames& frames) {
  return try_queue(*this, outbound_, frames);
}

boost::asio::awaitable<grpc::Status> DataSlot::send(proto::SlotFrame frame) {
  if (auto status = try_send(frame))
    co_return std::move(*status);
  // A close while waiting ends the wait (the senders are interrupted).
  OutboundItem item{std::move(frame)};
  auto send = outbound_.send(std::move(item));
  const bool sent = co_await std::move(send);
  if (sent)
    co_return grpc::Status{};
  if (is_closed())
    co_return grpc::make_status(grpc::Code::Unavailable, std::string(SLOT_DISCONNECTED));
  co_return grpc::make_status(grpc::Code::Unavailable, std::string(SLOT_CLOSED));
}

bool DataSlot::offer(OutboundItem item) {
  return outbound_.try_send(item) == lib::TrySend::Sent;
}

boost::asio::awaitable<std::optional<proto::SlotFrame>> DataSlot::recv() {
  if (received_.has_next())
    co_return received_.take();
  // No item is held in this frame (see Receiver::recv): the wait only says one is queued.
  for (;;) {
    // The close interrupts the queue: a queued item still comes first.
    const bool ready = co_await inbound_.ready();
    if (!ready)
      co_return std::nullopt;
    if (has_frame())
      co_return received_.take();
  }
}

bool DataSlot::has_frame() {
  while (!received_.has_next()) {
    auto item = inbound_.try_recv();
    if (!item)
      return false;
    received_.reset(std::move(*item));
  }
  return true;
}

std::optional<proto::SlotFrame> DataSlot::try_recv() {
  if (!has_frame())
    return std::nullopt;
  return received_.take();
}

SlotEnds make_data_slot(std::string node_id, std::string server_instance_id, std::string slot_id,
                        std::string connection_id) {
  auto [out_tx, out_rx] = lib::make_channel<OutboundItem>(proto::STREAM_CHANNEL_CAPACITY);
  auto [in_tx, in_rx] = lib::make_channel<SlotFrames>(proto::STREAM_CHANNEL_CAPACITY);
  auto slot = std::make_shared<DataSlot>(std::move(node_id), std::move(server_instance_id),
                                         std::move(slot_id), std::move(connection_id),
                                         std::move(out_tx), std::move(in_rx));
  return SlotEnds{std::move(slot), std::move(out_rx), std::move(in_tx)};
}

grpc::Status slot_close_status(const DataSlot& slot) {
  return grpc::make_status(grpc::Code::Cancelled, slot.close_reason().value_or(""));
}

} // namespace ostrel::router::pool
