#pragma once
// The message streams of one gRPC call, as the call's operation sees them.

#include "proto/grpc/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace ostrel::grpc {

struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};

// One item of a message stream: the next message, the end of the stream (the peer
// closed its side; on a response stream this ends the call with OK), or an error status.
template <class T> class StreamItem {
public:
  StreamItem(EndOfStream) {}
  StreamItem(T&& message) : value_(std::move(message)) {}
  // An empty message, for a producer to fill where it stays.
  explicit StreamItem(std::in_place_type_t<T>) : value_(std::in_place_type<T>) {}
  StreamItem(const T& message) : value_(message) {}
  StreamItem(Status error) : value_(std::move(error)) {}

  bool is_end() const { return std::holds_alternative<EndOfStream>(value_); }
  bool is_message() const { return std::holds_alternative<T>(value_); }
  bool is_error() const { return std::holds_alternative<Status>(value_); }
  T& message() { return std::get<T>(value_); }
  Status& error() { return std::get<Status>(value_); }

private:
  std::variant<EndOfStream, T, Status> value_;
};

// A call-back by function pointer, with the object it runs on and keeps alive.
struct ReadyCall {
  std::shared_ptr<void> owner;
  void (*run)(void*) = nullptr;
  void operator()() const { run(owner.get()); }
};

// A stream of messages read one at a time. Reading is cancellation-safe: a read that is
// cancelled (for instance by losing a race against a timer) consumes no message.
template <class T> class MessageStream {
public:
  virtual ~MessageStream() = default;
  virtual boost::asio::awaitable<StreamItem<T>> next() = 0;
  // The next item when it is already here, taken without waiting; nothing otherwise (also
  // from a stream that cannot tell).
  virtual std::optional<StreamItem<T>> try_next() { return std::nullopt; }
  // A stream that can be interrupted says so; interrupt() (any time, on the reader's
  // strand, never waiting) then makes a pending or later next() return soon without a
  // message. Its reader needs no race against another event.
  virtual bool interruptible() const { return false; }
  virtual void interrupt() {}
  // A stream that can call back says so by taking `hook`: it runs once, on the reader's
  // executor, when try_next() may give something new (an item, the end, an error). Lets a
  // reader that is not waiting in next() be driven by arrivals instead of a loop.
  virtual bool on_ready(std::function<void()> /*hook*/) { return false; }
  // The same with a call-back passed on without an allocation (a std::function holding a
  // shared pointer takes one each time); the stream keeps `call.owner` until it has run.
  virtual bool on_ready_call(ReadyCall call) { return on_ready(std::move(call)); }
};

template <class T> using MessageStreamPtr = std::unique_ptr<MessageStream<T>>;

// What a server operation is called with: the request metadata and the inbound stream.
// A call layer that waited for the first item itself passes it on in `first`, or, when the
// wait ran out, how long it waited in `first_deadline`.
template <class Request> struct ServerCall {
  Metadata metadata;
  MessageStreamPtr<Request> messages;
  std::optional<StreamItem<Request>> first;
  std::optional<std::chrono::steady_clock::time_point> first_deadline;
};

// A successful answer: response metadata and the outbound stream, which the gRPC layer
// pulls one item at a time, as flow control allows. Its end closes the call with
// grpc-status 0; its first error item closes the call with that status.
template <class Response> struct ServerResponse {
  Metadata metadata;
  MessageStreamPtr<Response> messages;
};

// An operation's result: a response, or a status that ends the call at once.
template <class Response> using CallResult = std::variant<ServerResponse<Response>, Status>;

} // namespace ostrel::grpc
