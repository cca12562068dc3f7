#include "router/gateway/slot_streams.hpp"

#include "lib/asio/compact_executor.hpp"

#include <boost/asio/bind_executor.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ostrel::router::gateway {

namespace {

namespace asio = boost::asio;

// Data frames that one item toward the router may carry: the item counts as one of the
// channel's places, so its bytes are bounded too.
constexpr std::size_t kInboundItemBytes = proto::MAX_DATA_FRAME_BYTES;

// Both halves of a slot stream in one object, which is the call's response stream. The
// inbound side moves the Ostrel Server's frames into the slot as they are read, without a
// task of its own: the stream calls back when bytes arrive, the slot's queue when it has
// room again; what one read brought goes into the slot as one item. The outbound side gives
// the response stream its items.
class SlotStreams final : public grpc::MessageStream<proto::SlotFrame> {
  using Item = grpc::StreamItem<proto::SlotFrame>;
  struct Seldom;

public:
  SlotStreams(std::shared_ptr<pool::NodePool> pool, std::shared_ptr<pool::DataSlot> slot,
              grpc::MessageStreamPtr<proto::SlotFrame> messages,
              lib::Sender<pool::SlotFrames> inbound, lib::Receiver<pool::OutboundItem> outbound,
              asio::any_io_executor executor)
      : slot_(std::move(slot)), outbound_(std::move(outbound)), executor_(executor),
        pool_(std::move(pool)), messages_(std::move(messages)), inbound_(std::move(inbound)) {}

  // Ends as at the end of the stream when the call goes first.
  ~SlotStreams() override {
    if (seldom_) {
      seldom_->streams = nullptr;
      seldom_->held = {};
    }
    if (messages_)
      end("outbound data stream ended");
  }

  void start() {
    // The body that keeps this hook is `messages_`'s, which never outlives this object: a
    // plain pointer is safe, and fits inside the hook without a block of its own.
    if (!messages_->on_ready([this] { run(); })) {
      end("outbound data stream failed: stream cannot call back");
      return;
    }
    run();
  }

  // ---- the outbound side

  // One wait on the queue: closing the slot interrupts it, so an idle slot parks no race.
  asio::awaitable<Item> next() override {
    std::optional<Item> item;
    if (take_pending(item))
      co_return std::move(*item);
    if (ended_)
      co_return grpc::EndOfStream{};
    if (!slot_->is_closed()) {
      auto queued = co_await outbound_.recv();
      if (queued) {
        deliver(*queued, item);
        co_return std::move(*item);
      }
      if (!slot_->is_closed()) {
        ended_ = true;
        co_return grpc::EndOfStream{};
      }
    }
    closing(item);
    co_return std::move(*item);
  }

  // Each frame is moved once, from its batch or queue item into the returned item.
  std::optional<Item> try_next() override {
    std::optional<Item> item;
    if (take_pending(item))
      return item;
    if (ended_) {
      item.emplace(grpc::EndOfStream{});
      return item;
    }
    if (auto queued = outbound_.try_recv())
      deliver(*queued, item);
    else if (slot_->is_closed())
      closing(item);
    return item;
  }

  // The queue calls back on the reader's executor when an item, the close or the
  // interrupt arrives.
  bool on_ready(std::function<void()> hook) override {
    wait_readable(std::move(hook));
    return true;
  }
  bool on_ready_call(grpc::ReadyCall call) override {
    wait_readable(std::move(call));
    return true;
  }
  // The call's peer left: the wait ends as at the end of the stream.
  bool interruptible() const override { return true; }
  void interrupt() override { outbound_.interrupt(); }

private:
  template <class Hook> void wait_readable(Hook hook) {
    bound([this](auto handler) { outbound_.async_wait_readable(std::move(handler)); },
          [hook = std::move(hook)](boost::system::error_code) { hook(); });
  }

  bool take_pending(std::optional<Item>& into) {
    if (std::exchange(ready_due_, false)) {
      into.emplace(proto::SlotFrame{{}, proto::SlotReady{}});
      return true;
    }
    proto::SlotFrame* frame = pending_.next();
    if (frame == nullptr)
      return false;
    into.emplace(std::move(*frame));
    pending_.pop();
    return true;
  }

  void deliver(pool::OutboundItem& item, std::optional<Item>& into) {
    if (auto* frame = std::get_if<proto::SlotFrame>(&item)) {
      into.emplace(std::move(*frame));
      return;
    }
    if (auto* frames = std::get_if<pool::SlotFrames>(&item)) {
      pending_.reset(std::move(*frames));
      // An empty batch is never sent; if one comes, what follows it counts.
      if (take_pending(into))
        return;
      if (auto queued = outbound_.try_recv())
        deliver(*queued, into);
      else if (slot_->is_closed())
        closing(into);
      if (!into) {
        ended_ = true;
        into.emplace(grpc::EndOfStream{});
      }
      return;
    }
    ended_ = true;
    into.emplace(std::get<grpc::Status>(std::move(item)));
  }

  // What was queued before the close still goes out (an abandoned lease's Cancel among
  // it); sends fail once the slot is closed, so this ends after a few items at most.
  void closing(std::optional<Item>& into) {
    if (auto queued = outbound_.try_recv()) {
      deliver(*queued, into);
      return;
    }
    ended_ = true;
    into.emplace(pool::slot_close_status(*slot_));
  }

  // ---- the inbound side

  const std::shared_ptr<Seldom>& seldom_state() {
    if (!seldom_)
      seldom_ = std::make_shared<Seldom>(this);
    return seldom_;
  }
  Seldom& seldom() { return *seldom_state(); }

  // Takes what has arrived, then waits for the stream or for room.
  void run() {
    if (!messages_ || waiting_for_room_)
      return; // ended, or the queue calls back when it has room
    try {
      move_frames();
    } catch (const std::exception& error) {
      end(std::string("outbound data stream failed: ") + error.what());
    }
  }

  void move_frames() {
    if (seldom_ && !seldom_->held.empty()) {
      if (!hand_on(seldom_->held))
        return;
      seldom_->held.clear();
    }
    for (;;) {
      if (seldom_ && seldom_->ending) {
        end(std::move(*seldom_->ending));
        return;
      }
      pool::SlotFrames batch;
      if (!collect(batch))
        return; // nothing more has arrived: the stream calls back
      if (!batch.empty() && !hand_on(batch)) {
        if (waiting_for_room_)
          seldom().held = std::move(batch);
        return;
      }
    }
  }

  // False when the item must wait: the queue is full (it calls back). A closed queue drops it.
  bool hand_on(pool::SlotFrames& batch) {
    // A reader waiting on this thread takes the frames before this returns.
    switch (inbound_.try_send_here(batch)) {
    case lib::TrySend::Sent:
      return true;
    case lib::TrySend::Full:
      wait_for_room();
      return false;
    case lib::TrySend::Closed:
      // Read on and drop: a server blocked in sending would not read its Cancel and the
      // stream's end before its send completes.
      stop_consuming();
      batch.clear();
      return true;
    }
    return false;
  }

  // Gathers the frames that have arrived, up to one item's worth; false when none has.
  bool collect(pool::SlotFrames& batch) {
    std::size_t batch_bytes = 0;
    while (batch_bytes < kInboundItemBytes) {
      auto item = messages_->try_next();
      if (!item)
        break;
      if (item->is_end()) {
        seldom().ending.emplace("outbound data stream ended");
        break;
      }
      if (item->is_error()) {
        seldom().ending.emplace("outbound data stream failed: " + item->error().message);
        break;
      }
      if (std::holds_alternative<proto::SlotHello>(item->message().payload)) {
        seldom().ending.emplace("data stream sent a second hello");
        break;
      }
      if (const auto* data = std::get_if<proto::Data>(&item->message().payload))
        batch_bytes += data->bytes.size();
      batch.push_back(std::move(item->message()));
    }
    return !batch.empty() || (seldom_ && seldom_->ending);
  }

  // The wait may outlive this object (the queue's other end keeps it): it reaches this
  // object through the pointer that the destructor clears.
  void wait_for_room() {
    waiting_for_room_ = true;
    bound([this](auto handler) { inbound_.async_wait_writable(std::move(handler)); },
          [state = seldom_state()](boost::system::error_code) {
            if (SlotStreams* alive = state->streams) {
              alive->waiting_for_room_ = false;
              alive->run();
            }
          });
  }

  // Starts `wait` with `handler` bound to the slot's executor. A router worker's plain
  // executor is bound as itself: parking, posting and resuming then copy no type-erased
  // executor. Any other one (a test server's strand) is bound as it is.
  template <class Wait, class Handler> void bound(Wait wait, Handler handler) {
    executor_.visit(
        [&](const auto& executor) { wait(asio::bind_executor(executor, std::move(handler))); });
  }

  void stop_consuming() {
    if (consumed_)
      pool_->remove_slot(slot_->node_id(), slot_->slot_id(), slot_->connection_id(),
                         "router stopped consuming the data slot");
    consumed_ = false;
  }

  void end(std::string reason) {
    if (!messages_)
      return;
    // The hook holds only a weak reference; dropping the stream drops it.
    auto messages = std::move(messages_);
    pool_->remove_slot(slot_->node_id(), slot_->slot_id(), slot_->connection_id(), reason);
  }

  // The outbound side's, declared first so that the inbound side's go first.
  std::shared_ptr<pool::DataSlot> slot_;
  lib::Receiver<pool::OutboundItem> outbound_;
  lib::CompactExecutor executor_;
  pool::FrameBatch pending_;
  bool ready_due_ = true; // the acknowledgement of the hello comes first
  bool ended_ = false;
  // The inbound side's flags, here where they fill the outbound side's padding.
  bool waiting_for_room_ = false;
  bool consumed_ = true; // false once the slot's queue refuses frames
  // The inbound side's.
  std::shared_ptr<pool::NodePool> pool_;
  grpc::MessageStreamPtr<proto::SlotFrame> messages_;
  lib::Sender<pool::SlotFrames> inbound_;
  // What only a full queue or the stream's end needs, not every idle slot: made then.
  struct Seldom {
    explicit Seldom(SlotStreams* owner) : streams(owner) {}
    SlotStreams* streams;  // cleared by the destructor: a wait for room may outlive it
    pool::SlotFrames held; // what could not go while the queue was full
    std::optional<std::string> ending;
  };
  std::shared_ptr<Seldom> seldom_;
};

} // namespace

grpc::MessageStreamPtr<proto::SlotFrame>
start_slot_streams(std::shared_ptr<pool::NodePool> pool, std::shared_ptr<pool::DataSlot> slot,
                   grpc::MessageStreamPtr<proto::SlotFrame> messages,
                   lib::Sender<pool::SlotFrames> inbound,
                   lib::Receiver<pool::OutboundItem> outbound, asio::any_io_executor executor) {
  auto streams =
      std::make_unique<SlotStreams>(std::move(pool), std::move(slot), std::move(messages),
                                    std::move(inbound), std::move(outbound), std::move(executor));
  streams->start();
  return streams;
}

} // namespace ostrel::router::gateway
