#include "router/pool/data_slot.hpp"

namespace ostrel::router::pool {

DataSlot::DataSlot(std::string node_id, std::string slot_id, SlotConnectionId connection_id,
                   lib::WatchSender<CloseReason> close_reason,
                   std::weak_ptr<lib::detail::WatchState<CloseReason>> close_state,
                   lib::Sender<OutboundItem> outbound, lib::Receiver<SlotFrames> inbound)
    : node_id_(std::move(node_id)), slot_id_(std::move(slot_id)), connection_id_(connection_id),
      close_reason_(std::move(close_reason)), close_state_(std::move(close_state)),
      outbound_(std::move(outbound)), inbound_(std::move(inbound)) {}

CloseWatch DataSlot::watch_close() const {
  if (auto state = close_state_.lock())
    return close_reason_.subscribe(std::move(state));
  return close_reason_.subscribe();
}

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
  // The slot's writer, when it waits on this thread, writes the item before this returns.
  switch (outbound.try_send_here(item)) {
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

namespace {

// What a request touches of an idle slot sits together: the record and the states of its
// queues and of its close reason.
struct SlotBlock {
  explicit SlotBlock(std::size_t capacity)
      : outbound(capacity), inbound(capacity), close_reason(std::nullopt) {}

  lib::detail::ChannelState<OutboundItem> outbound;
  lib::detail::ChannelState<SlotFrames> inbound;
  lib::detail::WatchState<CloseReason> close_reason;
  std::optional<DataSlot> slot; // last, so it goes first: its ends still find their states
};

// A pointer into the block that keeps it, or one that does not (for what the slot itself
// holds: the block would keep itself).
template <class T> std::shared_ptr<T> keeping(const std::shared_ptr<SlotBlock>& block, T& part) {
  return std::shared_ptr<T>(block, &part);
}
template <class T> std::shared_ptr<T> not_keeping(T& part) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &part);
}

} // namespace

SlotEnds make_data_slot(std::string node_id, std::string slot_id, SlotConnectionId connection_id) {
  auto block = std::make_shared<SlotBlock>(proto::STREAM_CHANNEL_CAPACITY);
  auto [out_tx, out_rx] = lib::make_channel<OutboundItem>(not_keeping(block->outbound),
                                                          keeping(block, block->outbound));
  auto [in_tx, in_rx] =
      lib::make_channel<SlotFrames>(keeping(block, block->inbound), not_keeping(block->inbound));
  auto close_reason = lib::make_watch_sender<CloseReason>(not_keeping(block->close_reason));
  std::weak_ptr<lib::detail::WatchState<CloseReason>> close_state =
      keeping(block, block->close_reason);
  DataSlot& slot = block->slot.emplace(std::move(node_id), std::move(slot_id), connection_id,
                                       std::move(close_reason), std::move(close_state),
                                       std::move(out_tx), std::move(in_rx));
  return SlotEnds{keeping(block, slot), std::move(out_rx), std::move(in_tx)};
}

SlotConnectionId new_slot_connection_id() {
  static std::atomic<SlotConnectionId> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

grpc::Status slot_close_status(const DataSlot& slot) {
  return grpc::make_status(grpc::Code::Cancelled, slot.close_reason().value_or(""));
}

} // namespace ostrel::router::pool
