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

class RequestMessages final : public MessageStream<std::string> {
public:
  RequestMessages(std::unique_ptr<http::RequestBody> body, std::optional<std::size_t> limit)
      : body_(std::move(body)), deframer_(limit) {
    body_->allow_silence(); // a stream's peer may send nothing for hours
  }

  asio::awaitable<StreamItem<std::string>> next() override {
    for (;;) {
      if (auto item = ready())
        co_return std::move(*item);
      // Ask only for what completes the current prefix or message: nothing is read ahead.
      auto chunk = co_await body_->read(wanted());
      absorb(chunk);
    }
  }

  std::optional<StreamItem<std::string>> try_next() override {
    for (;;) {
      if (auto item = ready())
        return item;
      auto chunk = body_->try_read(wanted());
      if (!chunk)
        return std::nullopt;
      absorb(*chunk);
    }
  }

  bool on_ready(std::function<void()> hook) override { return body_->on_readable(std::move(hook)); }

private:
  // What the bytes in hand already give: a message, the end, an error; nothing when more
  // must be read.
  std::optional<StreamItem<std::string>> ready() {
    for (;;) {
      if (auto message = deframer_.take())
        return StreamItem<std::string>(std::move(*message));
      if (deframer_.error())
        return StreamItem<std::string>(*deframer_.error());
      if (failed_)
        return StreamItem<std::string>(*failed_);
      if (ended_)
        return StreamItem<std::string>(EndOfStream{});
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

  std::unique_ptr<http::RequestBody> body_;
  Deframer deframer_;
  std::string leftover_;
  std::optional<Status> failed_;
  bool ended_ = false;
};

// An exception from the operation's stream ends the call like an error item; it must not
// leave the race below waiting for the peer.
asio::awaitable<StreamItem<std::string>> next_item(MessageStream<std::string>& messages) {
  try {
    co_return co_await messages.next();
  } catch (const std::exception& error) {
    co_return StreamItem<std::string>(make_status(Code::Unknown, error.what()));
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

// Writes what the stream has queued, batched, each time it calls back; the handler resumes
// once per batch instead of once per message. Ends with the final status, or nothing when
// the peer left or a write failed. A stream that cannot call back sets `pulled` (before
// anything is taken).
asio::awaitable<std::optional<Status>> push_messages(http::Response& response,
                                                     MessageStream<std::string>& messages,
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
      } else if (std::string& message = next->message();
                 encode_limit && message.size() > *encode_limit) {
        final_status =
            make_status(Code::OutOfRange, encoded_too_large(message.size(), *encode_limit));
      } else {
        append_message_prefix(batch, message.size());
        if (message.size() <= kCopiedMessage) {
          batch += message;
          continue;
        }
        if (!co_await response.write_body(std::move(batch)))
          co_return std::nullopt;
        batch.clear();
        if (!co_await response.write_body(std::move(message)))
          co_return std::nullopt;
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

MessageStreamPtr<std::string> request_messages(std::unique_ptr<http::RequestBody> body,
                                               std::optional<std::size_t> decode_limit) {
  return std::make_unique<RequestMessages>(std::move(body), decode_limit);
}

asio::awaitable<void> respond_status(http::Response& response, const Status& status) {
  auto headers = response_headers({});
  for (auto& field : status_fields(status))
    headers.push_back(std::move(field));
  co_await response.write_head(200, std::move(headers), true);
}

asio::awaitable<void> respond(http::Response& response, CallResult<std::string> result,
                              std::optional<std::size_t> encode_limit) {
  using namespace asio::experimental::awaitable_operators;
  if (auto* status = std::get_if<Status>(&result)) {
    co_await respond_status(response, *status);
    co_return;
  }
  auto& answer = std::get<ServerResponse<std::string>>(result);
  MessageStreamPtr<std::string> messages = std::move(answer.messages);
  http::Headers headers = response_headers(answer.metadata);
  bool started = co_await response.write_head(200, std::move(headers), false);

  std::optional<Status> final_status;
  std::string prefix;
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
    std::optional<StreamItem<std::string>> next;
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
    std::string& message = item.message();
    if (encode_limit && message.size() > *encode_limit) {
      final_status =
          make_status(Code::OutOfRange, encoded_too_large(message.size(), *encode_limit));
      break;
    }
    // A small message goes behind its prefix in one write; a large one is not copied again.
    prefix.clear();
    append_message_prefix(prefix, message.size());
    if (message.size() <= kCopiedMessage) {
      prefix += message;
      const bool written = co_await response.write_body(std::move(prefix));
      if (!written)
        break;
      continue;
    }
    const bool prefixed = co_await response.write_body(std::move(prefix));
    if (!prefixed)
      break;
    const bool written = co_await response.write_body(std::move(message));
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
