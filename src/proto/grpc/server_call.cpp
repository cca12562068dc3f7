#include "proto/grpc/server_call.hpp"

#include "lib/asio/compact_executor.hpp"
#include "lib/h2/piece_buffers.hpp"
#include "lib/h2/wakeup.hpp"
#include "lib/http/h2_server.hpp"
#include "lib/spare_blocks.hpp"
#include "proto/grpc/framing.hpp"
#include "proto/grpc/status_fields.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <limits>

namespace asio = boost::asio;

namespace ostrel::grpc {

void detail::RequestMessages::absorb(http::BodyChunk& chunk) {
  switch (chunk.kind) {
  case http::BodyChunk::Kind::Data: {
    const std::size_t used = deframer_.feed(chunk.bytes);
    if (used < chunk.bytes.size())
      leftover_ = chunk.bytes.substr(used);
    break;
  }
  case http::BodyChunk::Kind::End:
    if (deframer_.at_boundary()) {
      ended_ = true;
    } else {
      failed_ = std::make_unique<Status>(
          make_status(Code::Internal, "protocol error: stream ended inside a message"));
    }
    break;
  case http::BodyChunk::Kind::Error:
    failed_ = std::make_unique<Status>(
        make_status(chunk.error == http::STREAM_RESET_ERROR ? Code::Cancelled : Code::Unavailable,
                    chunk.error));
    break;
  }
}

namespace {

// Messages up to this size are copied behind their prefix into one write with their
// neighbours; a larger one goes as it is, behind its prefix.
constexpr std::size_t kCopiedMessage = 16u << 10;
constexpr std::size_t kWriteBatch = 256u << 10;

// An exception from the operation's stream ends the call like an error item; it must not
// leave the race below waiting for the peer.
asio::awaitable<StreamItem<Message>> next_item(MessageStream<Message>& messages) {
  try {
    co_return co_await messages.next();
  } catch (const std::exception& error) {
    co_return StreamItem<Message>(make_status(Code::Unknown, error.what()));
  }
}

// Removes the peer-gone hook on every way out of respond().
struct PeerGoneHook {
  http::Response& response;
  ~PeerGoneHook() { response.on_peer_gone({}); }
};

http::Headers response_headers(const Metadata& metadata) {
  http::Headers headers;
  headers.reserve(metadata.size() + 1);
  headers.push_back({"content-type", std::string(GRPC_CONTENT_TYPE)});
  for (const auto& [name, value] : metadata)
    headers.push_back({name, value});
  return headers;
}

// A batch begins in one of the thread's small buffers, which it goes back to once written,
// with room for its first message when that fits one.
void begin_batch(std::string& batch, std::size_t message_size) {
  if (batch.empty() && batch.capacity() < h2::SMALL_BUFFER_MIN)
    batch =
        small_message_buffer(std::min(MESSAGE_PREFIX_SIZE + message_size, h2::SMALL_BUFFER_MAX));
}

// Puts `message` behind its prefix at the end of `batch`. A large part, or a tail (a body
// piece, whose buffer goes back to the spares once written), is not copied: the batch goes
// out, then that part in a write of its own. False when a write fails.
asio::awaitable<bool> put_message(http::Response& response, std::string& batch, Message& message) {
  begin_batch(batch, message.size());
  append_message_prefix(batch, message.size());
  std::string* large = &message.head;
  if (!message.tail.empty()) {
    batch += message.head;
    large = &message.tail;
  }
  if (large == &message.head && large->size() <= kCopiedMessage) {
    batch += *large;
    co_return true;
  }
  const bool written = co_await response.write_body(std::move(batch));
  batch.clear();
  if (!written)
    co_return false;
  co_return co_await response.write_body(std::move(*large));
}

// Blocked: a write of the pass without a coroutine would have to wait.
enum class Pushed { Waiting, Ended, Lost, Blocked };

// What a pass left unwritten: the batch begun and the message taken after it.
struct Carried {
  std::string batch;
  std::optional<Message> message;
};

// The next item of the stream as the answer takes it: false when none is queued; otherwise
// `message` is set or `final_status` (the end, an error, a message past the limit).
bool take_next(MessageStream<Message>& messages, std::optional<std::size_t> encode_limit,
               std::optional<Status>& final_status, std::optional<Message>& message) {
  auto next = messages.try_next();
  if (!next)
    return false;
  if (next->is_end()) {
    final_status = Status{};
  } else if (next->is_error()) {
    final_status = std::move(next->error());
  } else if (encode_limit && next->message().size() > *encode_limit) {
    final_status =
        make_status(Code::OutOfRange, encoded_too_large(next->message().size(), *encode_limit));
  } else {
    message = std::move(next->message());
  }
  return true;
}

// How a pass ends once its batch is written; nothing while it goes on.
std::optional<Pushed> pass_outcome(const http::Response& response,
                                   const std::optional<Status>& final_status) {
  if (final_status)
    return Pushed::Ended;
  if (response.peer_gone())
    return Pushed::Lost;
  return std::nullopt;
}

// Writes what the stream has queued now, batched, from what an earlier pass left: the writer
// resumes once per batch instead of once per message. Ended: `final_status` holds the final
// status. Lost: the peer left or a write failed. Waiting: the stream has nothing more yet.
asio::awaitable<Pushed> push_queued(http::Response& response, MessageStream<Message>& messages,
                                    std::optional<std::size_t> encode_limit,
                                    std::optional<Status>& final_status, Carried& carried) {
  std::string& batch = carried.batch;
  for (bool drained = false; !drained;) {
    while (!final_status && batch.size() < kWriteBatch) {
      if (!carried.message && !take_next(messages, encode_limit, final_status, carried.message)) {
        drained = true;
        break;
      }
      if (!carried.message)
        continue;
      Message message = std::move(*carried.message);
      carried.message.reset();
      const bool put = co_await put_message(response, batch, message);
      if (!put)
        co_return Pushed::Lost;
      recycle_message_buffer(std::move(message.head));
    }
    if (!batch.empty()) {
      const bool written = co_await response.write_body(std::move(batch));
      batch.clear();
      if (!written)
        co_return Pushed::Lost;
    }
    const auto outcome = pass_outcome(response, final_status);
    if (outcome)
      co_return *outcome;
  }
  co_return Pushed::Waiting;
}

// The same pass without a coroutine, while every message is small and every write can go
// at once (most of a slot's traffic); Blocked, with what is left in `carried`, otherwise.
Pushed push_queued_now(http::Response& response, MessageStream<Message>& messages,
                       std::optional<std::size_t> encode_limit, std::optional<Status>& final_status,
                       Carried& carried) {
  std::string& batch = carried.batch;
  for (bool drained = false; !drained;) {
    while (!final_status && batch.size() < kWriteBatch) {
      if (!take_next(messages, encode_limit, final_status, carried.message)) {
        drained = true;
        break;
      }
      if (!carried.message)
        continue;
      if (!carried.message->tail.empty() || carried.message->head.size() > kCopiedMessage)
        return Pushed::Blocked;
      begin_batch(batch, carried.message->size());
      append_message_prefix(batch, carried.message->size());
      batch += carried.message->head;
      recycle_message_buffer(std::move(carried.message->head));
      carried.message.reset();
    }
    if (!batch.empty()) {
      const auto written = response.write_body_now(batch);
      if (!written)
        return Pushed::Blocked;
      batch.clear();
      if (!*written)
        return Pushed::Lost;
    }
    if (const auto outcome = pass_outcome(response, final_status))
      return *outcome;
  }
  return Pushed::Waiting;
}

// Ends the answer: trailers with the final status when there is one; what the outbound
// stream owns goes now, not when the exchange is torn down.
asio::awaitable<void> end_answer(http::Response& response, MessageStreamPtr<Message>& messages,
                                 std::optional<Status>& final_status) {
  if (final_status) {
    http::Headers trailers = status_fields(*final_status);
    co_await response.finish(std::move(trailers));
  }
  response.on_peer_gone({});
  messages.reset();
  if (response.peer_gone())
    response.abort();
}

// An answer that waits for its stream between bursts of messages, without a coroutine: the
// stream's call-back, or the peer's leaving, starts one that writes what is queued and
// parks the answer again. The pending call-back holds it.
class ParkedAnswer final : public std::enable_shared_from_this<ParkedAnswer> {
public:
  ParkedAnswer(std::shared_ptr<http::Response> response, MessageStreamPtr<Message>& messages,
               std::optional<std::size_t> encode_limit, asio::any_io_executor executor)
      : response_(std::move(response)), messages_(std::move(messages)), executor_(executor),
        encode_limit_(packed_limit(encode_limit)) {
    // Each pass flushes before the answer waits again: its writes go out in one turn.
    response_->hold_output();
  }

  // False, with the stream handed back, when the stream cannot call back.
  bool park(MessageStreamPtr<Message>& messages) {
    if (!arm()) {
      messages = std::move(messages_);
      return false;
    }
    // The hook goes before this answer does (see the destructor): a plain pointer is safe,
    // and fits inside the hook without a block of its own.
    response_->on_peer_gone([this] {
      executor_.visit([weak = weak_from_this()](const auto& executor) {
        asio::post(executor, [weak] {
          if (auto alive = weak.lock())
            alive->wake();
        });
      });
    });
    return true;
  }

  ~ParkedAnswer() {
    if (response_)
      response_->on_peer_gone({});
  }

private:
  bool arm() {
    armed_ = messages_->on_ready_call(ReadyCall{shared_from_this(), &ParkedAnswer::ready});
    return armed_;
  }

  static void ready(void* self) {
    auto* answer = static_cast<ParkedAnswer*>(self);
    answer->armed_ = false;
    answer->wake();
  }

  void wake() {
    if (done_)
      return;
    if (running_) {
      again_ = true;
      return;
    }
    std::optional<Status> final_status;
    Pushed pushed = Pushed::Lost;
    Carried carried;
    try {
      pushed = push_queued_now(*response_, *messages_, encode_limit(), final_status, carried);
    } catch (const std::exception&) {
      pushed = Pushed::Lost;
    }
    if (pushed == Pushed::Waiting && (armed_ || arm())) {
      response_->flush(); // what this pass wrote goes out in this turn
      return;
    }
    carried_ = lib::make_spare_unique<Carried>(std::move(carried));
    running_ = true;
    executor_.visit([&](const auto& executor) {
      asio::co_spawn(executor, push(shared_from_this(), pushed, std::move(final_status)),
                     asio::detached);
    });
  }

  // What needs a wait: the rest of a blocked pass, the end of the answer.
  static asio::awaitable<void> push(std::shared_ptr<ParkedAnswer> self, Pushed pushed,
                                    std::optional<Status> final_status) {
    try {
      while (pushed == Pushed::Blocked || (pushed == Pushed::Waiting && self->again_)) {
        self->again_ = false;
        pushed = co_await push_queued(*self->response_, *self->messages_, self->encode_limit(),
                                      final_status, *self->carried_);
      }
    } catch (const std::exception&) {
      pushed = Pushed::Lost;
    }
    self->carried_.reset();
    self->running_ = false;
    if (pushed == Pushed::Waiting && (self->armed_ || self->arm())) {
      self->response_->flush();
      co_return;
    }
    self->done_ = true;
    co_await end_answer(*self->response_, self->messages_, final_status);
    self->response_.reset();
  }

  // A message's length prefix has 32 bits: a limit beyond them is no limit, and the limit
  // fits beside the flags (an idle slot keeps this answer for hours).
  static constexpr std::uint32_t kNoLimit = std::numeric_limits<std::uint32_t>::max();
  static std::uint32_t packed_limit(std::optional<std::size_t> limit) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(limit.value_or(kNoLimit), kNoLimit));
  }
  std::optional<std::size_t> encode_limit() const {
    if (encode_limit_ == kNoLimit)
      return std::nullopt;
    return encode_limit_;
  }

  std::shared_ptr<http::Response> response_;
  MessageStreamPtr<Message> messages_;
  lib::CompactExecutor executor_;
  lib::SpareUnique<Carried> carried_; // only while a coroutine writes
  std::uint32_t encode_limit_;
  bool armed_ = false;
  bool running_ = false;
  bool again_ = false;
  bool done_ = false;
};

// Pushes until the end where the exchange cannot outlive the handler. A stream that cannot
// call back sets `pulled`.
asio::awaitable<Pushed> push_messages(http::Response& response, MessageStream<Message>& messages,
                                      std::optional<std::size_t> encode_limit,
                                      std::optional<Status>& final_status, bool& pulled) {
  const auto executor = co_await asio::this_coro::executor;
  auto ready = std::make_shared<h2::Wakeup>(executor);
  const auto wake = [weak = std::weak_ptr<h2::Wakeup>(ready)] {
    if (auto alive = weak.lock())
      alive->notify();
  };
  response.on_peer_gone(wake);
  for (bool first = true;; first = false) {
    if (!messages.on_ready(wake)) {
      pulled = first;
      co_return Pushed::Lost;
    }
    co_await ready->wait();
    Carried carried;
    auto pushed = co_await push_queued(response, messages, encode_limit, final_status, carried);
    if (pushed != Pushed::Waiting)
      co_return pushed;
  }
}

} // namespace

MessageStreamPtr<Message> request_messages(std::unique_ptr<http::RequestBody> body,
                                           std::optional<std::size_t> decode_limit,
                                           Splitter splitter) {
  return std::make_unique<detail::RequestMessages>(std::move(body), decode_limit, splitter);
}

asio::awaitable<void> respond_status(http::Response& response, const Status& status) {
  auto headers = response_headers({});
  for (auto& field : status_fields(status))
    headers.push_back(std::move(field));
  co_await response.write_head(200, std::move(headers), true);
}

asio::awaitable<void> respond(http::Response& response, CallResult<Message> result,
                              std::optional<std::size_t> encode_limit) {
  using namespace asio::experimental::awaitable_operators;
  if (auto* status = std::get_if<Status>(&result)) {
    co_await respond_status(response, *status);
    co_return;
  }
  auto& answer = std::get<ServerResponse<Message>>(result);
  MessageStreamPtr<Message> messages = std::move(answer.messages);
  http::Headers headers = response_headers(answer.metadata);
  bool started = co_await response.write_head(200, std::move(headers), false);

  std::optional<Status> final_status;
  std::string batch;
  // An interruptible stream is read with one wait per message: the peer's leaving
  // interrupts it. Any other is raced against the peer's leaving.
  const bool interruptible = messages->interruptible();
  bool pulled = !interruptible;
  if (interruptible && started) {
    // A stream that can call back is pushed from its call-backs; one that cannot sets
    // `pulled` (before anything is taken) and is read below, one wait per message.
    Carried carried;
    auto pushed = co_await push_queued(response, *messages, encode_limit, final_status, carried);
    if (pushed == Pushed::Waiting) {
      if (auto kept = response.keep()) {
        const auto executor = co_await asio::this_coro::executor;
        auto parked =
            std::make_shared<ParkedAnswer>(std::move(kept), messages, encode_limit, executor);
        if (parked->park(messages))
          co_return;
        pulled = true;
      } else {
        PeerGoneHook unhook{response};
        co_await push_messages(response, *messages, encode_limit, final_status, pulled);
      }
    }
  }
  PeerGoneHook unhook{response};
  if (!pulled)
    started = false;
  if (interruptible && started) {
    auto* stream = messages.get();
    response.on_peer_gone([stream] { stream->interrupt(); });
  }
  while (started) {
    std::optional<StreamItem<Message>> next;
    if (interruptible) {
      if (!response.peer_gone())
        next = co_await next_item(*messages);
    } else {
      auto raced = co_await (next_item(*messages) || response.wait_peer_gone());
      if (raced.index() == 0)
        next = std::move(std::get<0>(raced));
    }
    if (!next || response.peer_gone())
      break;
    auto& item = *next;
    if (item.is_end()) {
      final_status = Status{};
      break;
    }
    if (item.is_error()) {
      final_status = std::move(item.error());
      break;
    }
    Message& message = item.message();
    if (encode_limit && message.size() > *encode_limit) {
      final_status =
          make_status(Code::OutOfRange, encoded_too_large(message.size(), *encode_limit));
      break;
    }
    // A small message goes behind its prefix in one write; a large part is not copied again.
    batch.clear();
    const bool put = co_await put_message(response, batch, message);
    if (!put)
      break;
    if (batch.empty())
      continue;
    const bool written = co_await response.write_body(std::move(batch));
    if (!written)
      break;
  }
  co_await end_answer(response, messages, final_status);
}

} // namespace ostrel::grpc
