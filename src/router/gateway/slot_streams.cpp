#include "router/gateway/slot_streams.hpp"

#include <exception>

namespace ostrel::router::gateway {

namespace {

namespace asio = boost::asio;

class SlotOutboundStream final : public grpc::MessageStream<proto::SlotFrame> {
public:
  SlotOutboundStream(std::shared_ptr<pool::DataSlot> slot,
                     lib::Receiver<pool::OutboundItem> outbound)
      : slot_(std::move(slot)), outbound_(std::move(outbound)) {}

  // One wait on the queue: closing the slot interrupts it, so an idle slot parks no race.
  asio::awaitable<grpc::StreamItem<proto::SlotFrame>> next() override {
    if (ended_)
      co_return grpc::EndOfStream{};
    if (!slot_->is_closed()) {
      auto item = co_await outbound_.recv();
      if (item)
        co_return deliver(std::move(*item));
      if (!slot_->is_closed()) {
        ended_ = true;
        co_return grpc::EndOfStream{};
      }
    }
    co_return closing();
  }
  // The call's peer left: the wait ends as at the end of the stream.
  bool interruptible() const override { return true; }
  void interrupt() override { outbound_.interrupt(); }

private:
  grpc::StreamItem<proto::SlotFrame> deliver(pool::OutboundItem item) {
    if (auto* frame = std::get_if<proto::SlotFrame>(&item))
      return std::move(*frame);
    ended_ = true;
    return std::get<grpc::Status>(std::move(item));
  }

  // What was queued before the close still goes out (an abandoned lease's Cancel among
  // it); sends fail once the slot is closed, so this ends after a few items at most.
  grpc::StreamItem<proto::SlotFrame> closing() {
    if (auto item = outbound_.try_recv())
      return deliver(std::move(*item));
    ended_ = true;
    return pool::slot_close_status(*slot_);
  }

  std::shared_ptr<pool::DataSlot> slot_;
  lib::Receiver<pool::OutboundItem> outbound_;
  bool ended_ = false;
};

} // namespace

asio::awaitable<void> pump_slot_inbound(std::shared_ptr<pool::NodePool> pool,
                                        grpc::MessageStreamPtr<proto::SlotFrame> messages,
                                        lib::Sender<proto::SlotFrame> inbound, std::string node_id,
                                        std::string slot_id, std::string connection_id) {
  std::string reason;
  try {
    for (;;) {
      auto item = co_await messages->next();
      if (item.is_end()) {
        reason = "outbound data stream ended";
        break;
      }
      if (item.is_error()) {
        reason = "outbound data stream failed: " + item.error().message;
        break;
      }
      if (std::holds_alternative<proto::SlotHello>(item.message().payload)) {
        reason = "data stream sent a second hello";
        break;
      }
      if (!co_await inbound.send(std::move(item.message()))) {
        reason = "router stopped consuming the data slot";
        break;
      }
    }
  } catch (const std::exception& error) {
    reason = std::string("outbound data stream failed: ") + error.what();
  }
  pool->remove_slot(node_id, slot_id, connection_id, reason);
}

grpc::MessageStreamPtr<proto::SlotFrame>
slot_outbound_stream(std::shared_ptr<pool::DataSlot> slot,
                     lib::Receiver<pool::OutboundItem> outbound) {
  return std::make_unique<SlotOutboundStream>(std::move(slot), std::move(outbound));
}

} // namespace ostrel::router::gateway
