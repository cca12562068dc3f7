#pragma once
// The server side of one gRPC call over an HTTP exchange: the request body as a stream
// of messages, and the answer driven from the operation's result.
//
// The raw layer works on message bytes; `decoded_request` and `encoded` put a codec on top.
// Inbound messages are taken one at a time as the operation reads them, so the HTTP/2
// flow control of the body throttles the peer. The inbound stream may be read from
// any strand and may outlive the handler (it then reports the call's end as an error).

#include "lib/http/exchange.hpp"
#include "proto/grpc/framing.hpp"
#include "proto/grpc/request_messages.hpp"
#include "proto/grpc/status.hpp"
#include "proto/grpc/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ostrel::grpc {

inline constexpr std::string_view GRPC_CONTENT_TYPE = "application/grpc";

// The messages of a request body, under the decode limit. A body that fails yields
// CANCELLED (stream reset by the peer) or UNAVAILABLE (connection lost); a body that ends
// inside a message yields INTERNAL. After an error item every read repeats it. With a
// splitter, the large messages it splits come in two parts (see Message).
MessageStreamPtr<Message> request_messages(std::unique_ptr<http::RequestBody> body,
                                           std::optional<std::size_t> decode_limit,
                                           Splitter splitter = nullptr);

// Answers with `status` alone: headers with END_STREAM, no body.
boost::asio::awaitable<void> respond_status(http::Response& response, const Status& status);

// Drives the answer from an operation's result: a trailers-only answer for a status;
// otherwise headers, the outbound messages as flow control allows (each under the
// encode limit), and trailers with the final status. When the peer goes away the
// outbound stream is destroyed at once, a pending read of it cancelled.
boost::asio::awaitable<void> respond(http::Response& response, CallResult<Message> result,
                                     std::optional<std::size_t> encode_limit);

// The end or error of `item` as it is, or what `convert` makes of its message.
template <class Out, class In, class Convert>
StreamItem<Out> convert_item(StreamItem<In>& item, Convert&& convert) {
  if (item.is_end())
    return StreamItem<Out>(EndOfStream{});
  if (item.is_error())
    return StreamItem<Out>(std::move(item.error()));
  return convert(item.message());
}

// Decodes each message with `decode(message)`, a result with `.ok()`, `.value` and `.error`;
// a message that does not decode yields INTERNAL with the decoder's text. The raw stream
// (`Raw`) is held by value.
template <class T, class Decode, class Raw> class DecodedStream final : public MessageStream<T> {
public:
  template <class... RawArgs>
  explicit DecodedStream(Decode decode, RawArgs&&... raw)
      : raw_(std::forward<RawArgs>(raw)...), decode_(std::move(decode)) {}

  boost::asio::awaitable<StreamItem<T>> next() override {
    auto item = co_await raw_.next();
    co_return convert(item);
  }
  std::optional<StreamItem<T>> try_next() override {
    auto item = raw_.try_next();
    if (!item)
      return std::nullopt;
    return convert(*item);
  }
  bool on_ready(std::function<void()> hook) override { return raw_.on_ready(std::move(hook)); }
  bool on_ready_call(ReadyCall call) override { return raw_.on_ready_call(std::move(call)); }

private:
  StreamItem<T> convert(StreamItem<Message>& item) {
    return convert_item<T>(item, [this](Message& bytes) {
      auto decoded = decode_(bytes);
      if (!decoded.ok())
        return StreamItem<T>(make_status(Code::Internal, decoded.error));
      return StreamItem<T>(std::move(*decoded.value));
    });
  }

  Raw raw_;
  [[no_unique_address]] Decode decode_;
};

// Encodes each message with `encode(message, out)`, which may move a large payload out of
// the message into `out.tail`.
template <class T, class Encode> class EncodedStream final : public MessageStream<Message> {
public:
  EncodedStream(MessageStreamPtr<T> typed, Encode encode)
      : typed_(std::move(typed)), encode_(std::move(encode)) {}

  boost::asio::awaitable<StreamItem<Message>> next() override {
    auto item = co_await typed_->next();
    co_return convert(item);
  }
  // Encoded into the item returned, which is not moved again on the way out.
  std::optional<StreamItem<Message>> try_next() override {
    std::optional<StreamItem<Message>> encoded;
    auto item = typed_->try_next();
    if (!item)
      return encoded;
    if (item->is_message())
      encode_(item->message(), encoded.emplace(std::in_place_type<Message>).message());
    else
      encoded.emplace(convert(*item));
    return encoded;
  }
  bool interruptible() const override { return typed_->interruptible(); }
  void interrupt() override { typed_->interrupt(); }
  bool on_ready(std::function<void()> hook) override { return typed_->on_ready(std::move(hook)); }
  bool on_ready_call(ReadyCall call) override { return typed_->on_ready_call(std::move(call)); }

private:
  StreamItem<Message> convert(StreamItem<T>& item) {
    return convert_item<Message>(item, [this](T& message) {
      Message bytes;
      encode_(message, bytes);
      return StreamItem<Message>(std::move(bytes));
    });
  }

  MessageStreamPtr<T> typed_;
  Encode encode_;
};

// request_messages() with `decode` on top, in one object.
template <class T, class Decode>
MessageStreamPtr<T> decoded_request(std::unique_ptr<http::RequestBody> body,
                                    std::optional<std::size_t> decode_limit, Splitter splitter,
                                    Decode decode) {
  return std::make_unique<DecodedStream<T, Decode, detail::RequestMessages>>(
      std::move(decode), std::move(body), decode_limit, splitter);
}

template <class T, class Encode> CallResult<Message> encoded(CallResult<T> result, Encode encode) {
  if (auto* status = std::get_if<Status>(&result))
    return std::move(*status);
  auto& response = std::get<ServerResponse<T>>(result);
  return ServerResponse<Message>{
      std::move(response.metadata),
      std::make_unique<EncodedStream<T, Encode>>(std::move(response.messages), std::move(encode))};
}

} // namespace ostrel::grpc
