#include "proto/grpc/server_call.hpp"

#include "lib/h2/wakeup.hpp"
#include "lib/http/h2_server.hpp"
#include "proto/grpc/framing.hpp"
#include "proto/grpc/status_fields.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace ostrel::grpc {
namespace {

constexpr std::size_t kMaxRead = 64u << 10;
// Messages up to this size are copied behind their prefix into one write with their
// neighbours; a larger one goes as it is, behind its prefix.
constexpr std::size_t kCopiedMessage = 16u << 10;
constexpr std::size_t kWriteBatch = 256u << 10;

class RequestMessages final : public MessageStream<Message>, private http::BodySink {
public:
  RequestMessages(std::unique_ptr<http::RequestBody> body, std::optional<std::size_t> limit,
                  Splitter splitter)
      : deframer_(limit, splitter), body_(std::move(body)) {
    body_->allow_silence(); // a stream's peer may send nothing for hours
  }

  asio::awaitable<StreamItem<Message>> next() override {
    // A waiting read is woken by bytes it is given, not by bytes a sink took.
    if (sinking_) {
      body_->sink_to(nullptr);
      sinking_ = false;
    }
    for (;;) {
      if (auto item = ready())
        co_return std::move(*item);
      // Ask only for what completes the current prefix or message: nothing is read ahead.
      auto chunk = co_await body_->read(wanted());
      absorb(chunk);
    }
  }

  std::optional<StreamItem<Message>> try_next() override {
    for (;;) {
      if (auto item = ready())
        return item;
      // What the body kept goes to the deframer with one copy, as the sink's bytes do.
      if (sinking_ && leftover_.empty() && body_->feed_sink())
        continue;
      auto chunk = body_->try_read(wanted());
      if (!chunk)
        return std::nullopt;
      absorb(*chunk);
    }
  }

  // A reader driven by arrivals has the bytes handed to the deframer as they come.
  bool on_ready(std::function<void()> hook) override {
    if (!body_->on_readable(std::move(hook)))
      return false;
    if (!sinking_)
      sinking_ = body_->sink_to(this);
    return true;
  }

private:
  // While a message waits to be taken nothing more is taken: the body keeps it, under flow
  // control.
  std::size_t accept(std::string_view bytes) override {
    return leftover_.empty() ? deframer_.feed(bytes) : 0;
  }

  // What the bytes in hand already give: a message, the end, an error; nothing when more
  // must be read.
  std::optional<StreamItem<Message>> ready() {
    for (;;) {
      Message message;
      if (deframer_.take(message))
        return StreamItem<Message>(std::move(message));
      if (deframer_.error())
        return StreamItem<Message>(*deframer_.error());
      if (failed_)
        return StreamItem<Message>(*failed_);
      if (ended_)
        return StreamItem<Message>(EndOfStream{});
      if (leftover_.empty())
        return std::nullopt;
      const std::size_t used = deframer_.feed(leftover_);
      leftover_.erase(0, used);
    }
  }

  std::size_t wanted() const { return std::clamp<std::size_t>(deframer_.wanted(), 1, kMaxRead); }

  void absorb(http::BodyChunk& chunk) {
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
        failed_ = make_status(Code::Internal, "protocol error: stream ended inside a message");
      }
      break;
    case http::BodyChunk::Kind::Error:
      failed_ =
          make_status(chunk.error == http::STREAM_RESET_ERROR ? Code::Cancelled : Code::Unavailable,
                      chunk.error);
      break;
    }
  }

  Deframer deframer_;
  std::string leftover_;
  std::optional<Status> failed_;
  bool sinking_ = false;
  bool ended_ = false;
  // Last, so that it goes first: a body drops its sink when it goes.
  std::unique_ptr<http::RequestBody> body_;
};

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

// Puts `message` behind its prefix at the end of `batch`. A large part is not copied: the
// batch goes out, then that part in a write of its own. False when a write fails.
asio::awaitable<bool> put_message(http::Response& response, std::string& batch, Message& message) {
  append_message_prefix(batch, message.size());
  std::string* large = &message.head;
  if (!message.tail.empty()) {
    batch += message.head;
    large = &message.tail;
  }
  if (large->size() <= kCopiedMessage) {
    batch += *large;
    co_return true;
  }
  const bool written = co_await response.write_body(std::move(batch));
  batch.clear();
  if (!written)
    co_return false;
  co_return co_await response.write_body(std::move(*large));
}

// Writes what the stream has queued, batched, each time it calls back; the handler resumes
// once per batch instead of once per message. Ends with the final status, or nothing when
// the peer left or a write failed. A stream that cannot call back sets `pulled` (before
// anything is taken).
asio::awaitable<std::optional<Status>> push_messages(http::Response& response,
                                                     MessageStream<Message>& messages,
                                                     std::optional<std::size_t> encode_limit,
                                                     bool& pulled) {
  const auto executor = co_await asio::this_coro::executor;
  auto ready = std::make_shared<h2::Wakeup>(executor);
  const auto wake = [weak = std::weak_ptr<h2::Wakeup>(ready)] {
    if (auto alive = weak.lock())
      alive->notify();
  };
  response.on_peer_gone(wake);
  std::string batch;
  std::optional<Status> final_status;
  for (bool first = true;; first = false) {
    batch.clear();
    while (!final_status && batch.size() < kWriteBatch) {
      auto next = messages.try_next();
      if (!next)
        break;
      if (next->is_end()) {
        final_status = Status{};
      } else if (next->is_error()) {
        final_status = std::move(next->error());
      } else if (Message& message = next->message();
                 encode_limit && message.size() > *encode_limit) {
        final_status =
            make_status(Code::OutOfRange, encoded_too_large(message.size(), *encode_limit));
      } else {
        const bool put = co_await put_message(response, batch, message);
        if (!put)
          co_return std::nullopt;
        recycle_message_buffer(std::move(message.head));
      }
    }
    if (!batch.empty() && !co_await response.write_body(std::move(batch)))
      co_return std::nullopt;
    if (final_status || response.peer_gone())
      co_return final_status;
    if (!messages.on_ready(wake)) {
      pulled = first;
      co_return std::nullopt;
    }
    co_await ready->wait();
  }
}

} // namespace

MessageStreamPtr<Message> request_messages(std::unique_ptr<http::RequestBody> body,
                                           std::optional<std::size_t> decode_limit,
                                           Splitter splitter) {
  return std::make_unique<RequestMessages>(std::move(body), decode_limit, splitter);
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
  PeerGoneHook unhook{response};
  bool pulled = !interruptible;
  if (interruptible && started) {
    // A stream that cannot call back sets `pulled`: it is read below, one wait per message.
    final_status = co_await push_messages(response, *messages, encode_limit, pulled);
  }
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
  if (final_status) {
    http::Headers trailers = status_fields(*final_status);
    co_await response.finish(std::move(trailers));
  }
  // Whatever the outbound stream owns goes now, not when the exchange is torn down.
  response.on_peer_gone({});
  messages.reset();
  if (response.peer_gone())
    response.abort();
}

} // namespace ostrel::grpc
