#pragma once
// gRPC message framing: each message travels behind a 5-byte prefix (a compression flag,
// then the length as a 4-byte big-endian number). Used by both ends of a call.

#include "proto/grpc/status.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::grpc {

inline constexpr std::size_t MESSAGE_PREFIX_SIZE = 5;

inline constexpr std::string_view COMPRESSED_FLAG_ERROR =
    "protocol error: received message with compressed-flag but no grpc-encoding was specified";

// Appends `message` behind its prefix, compression flag 0.
void append_message(std::string& out, std::string_view message);
// Appends the prefix alone, for a message of `length` bytes that follows separately.
void append_message_prefix(std::string& out, std::size_t length);

// Buffers for small messages circulate on each thread: a message's buffer that is done with
// goes back, and the next small message, read or written, takes it instead of allocating.
// They are the thread's small buffers (h2::small_buffer), which written pieces give back
// too, so a message's buffer that leaves as a body piece comes back once written.
// A stream holds none between messages.
// A `length` of 0 takes a spare buffer if there is one and allocates none.
std::string small_message_buffer(std::size_t length);
void recycle_message_buffer(std::string&& buffer);

std::string decoded_too_large(std::size_t length, std::size_t limit);
std::string encoded_too_large(std::size_t length, std::size_t limit);

// A message's bytes in two parts: `head`, then `tail`. A large payload travels as the tail, in
// a buffer of its own, so that neither the reader nor the writer copies it to join the two;
// `tail` is empty for most messages.
struct Message {
  std::string head;
  std::string tail;
  std::size_t size() const { return head.size() + tail.size(); }
};

// Tells, from the first bytes of a message `length` bytes long, how many of them form a head
// that the rest may be kept apart from (see Message); 0 when it may not; nothing while it
// needs more bytes to tell.
using Splitter = std::optional<std::size_t> (*)(std::string_view first, std::size_t length);

// Cuts a byte stream into messages, one at a time. The prefix is checked (flag, then
// the length against the limit) before any of the message body is taken, so a message
// over the limit is never buffered. After an error it takes nothing more.
class Deframer {
public:
  explicit Deframer(std::optional<std::size_t> limit, Splitter splitter = nullptr)
      : limit_(limit.value_or(SIZE_MAX)), splitter_(splitter) {}

  // Bytes that would complete the current prefix or message body; 0 while a message
  // waits to be taken or after an error.
  std::size_t wanted() const;
  // Takes bytes up to the end of the current message at most; returns how many it took.
  std::size_t feed(std::string_view bytes);
  // The complete message, if one is ready.
  std::optional<std::string> take();
  // The same into `out`, whose buffer the deframer keeps for the next message: a caller that
  // hands back the same string each time allocates only when a message outgrows it.
  bool take(std::string& out);
  // The same in two parts: with a splitter, a large message's tail lands in a buffer of its
  // own as it is fed. Only this form gives a split message.
  bool take(Message& out);
  // A complete message waits to be taken.
  bool has_message() const { return state_ == State::Ready; }
  // Null until a prefix is refused.
  const Status* error() const { return error_.get(); }
  // No partial prefix or message is held.
  bool at_boundary() const { return state_ == State::Prefix && prefix_used_ == 0; }

private:
  enum class State : std::uint8_t { Prefix, Head, Body, Ready, Failed };
  void check_prefix();
  void split_head();
  std::size_t held() const { return message_.size() + tail_.size(); }

  std::size_t limit_; // SIZE_MAX: none
  std::size_t length_ = 0;
  std::string message_;
  std::string tail_;
  Splitter splitter_;
  // Apart: a long-lived stream (a data slot, idle for hours) keeps a deframer.
  std::unique_ptr<Status> error_;
  // The small fields side by side, in the room of one pointer.
  State state_ = State::Prefix;
  unsigned char prefix_[MESSAGE_PREFIX_SIZE] = {};
  std::uint8_t prefix_used_ = 0;
  bool split_ = false; // the current message's tail goes to tail_
};

} // namespace ostrel::grpc
