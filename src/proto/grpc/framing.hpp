#pragma once
// gRPC message framing: each message travels behind a 5-byte prefix (a compression flag,
// then the length as a 4-byte big-endian number). Used by both ends of a call.

#include "proto/grpc/status.hpp"

#include <cstddef>
#include <cstdint>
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

std::string decoded_too_large(std::size_t length, std::size_t limit);
std::string encoded_too_large(std::size_t length, std::size_t limit);

// Cuts a byte stream into messages, one at a time. The prefix is checked (flag, then
// the length against the limit) before any of the message body is taken, so a message
// over the limit is never buffered. After an error it takes nothing more.
class Deframer {
public:
  explicit Deframer(std::optional<std::size_t> limit) : limit_(limit) {}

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
  const std::optional<Status>& error() const { return error_; }
  // No partial prefix or message is held.
  bool at_boundary() const { return state_ == State::Prefix && prefix_used_ == 0; }

private:
  enum class State : std::uint8_t { Prefix, Body, Ready, Failed };
  void check_prefix();

  std::optional<std::size_t> limit_;
  State state_ = State::Prefix;
  unsigned char prefix_[MESSAGE_PREFIX_SIZE] = {};
  std::size_t prefix_used_ = 0;
  std::size_t length_ = 0;
  std::string message_;
  std::optional<Status> error_;
};

} // namespace ostrel::grpc
