#include "proto/grpc/framing.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ostrel::grpc {

namespace {
// Reserved before any of a message has arrived: a 64 KiB body piece with its frame's fields.
constexpr std::size_t kFirstReserve = (64u << 10) + 1024;
// A message up to this size gets its whole length reserved once its first piece is in.
constexpr std::size_t kWholeReserve = 1u << 20;
} // namespace

void append_message_prefix(std::string& out, std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  const char prefix[MESSAGE_PREFIX_SIZE] = {
      0, static_cast<char>(length >> 24), static_cast<char>(length >> 16),
      static_cast<char>(length >> 8), static_cast<char>(length)};
  out.append(prefix, MESSAGE_PREFIX_SIZE);
}

void append_message(std::string& out, std::string_view message) {
  append_message_prefix(out, message.size());
  out.append(message);
}

std::string decoded_too_large(std::size_t length, std::size_t limit) {
  return fmt::format(
      "Error, decoded message length too large: found {} bytes, the limit is: {} bytes", length,
      limit);
}

std::string encoded_too_large(std::size_t length, std::size_t limit) {
  return fmt::format(
      "Error, encoded message length too large: found {} bytes, the limit is: {} bytes", length,
      limit);
}

std::size_t Deframer::wanted() const {
  switch (state_) {
  case State::Prefix:
    return MESSAGE_PREFIX_SIZE - prefix_used_;
  case State::Body:
    return length_ - message_.size();
  default:
    return 0;
  }
}

void Deframer::check_prefix() {
  const unsigned flag = prefix_[0];
  length_ = (std::size_t{prefix_[1]} << 24) | (std::size_t{prefix_[2]} << 16) |
            (std::size_t{prefix_[3]} << 8) | std::size_t{prefix_[4]};
  prefix_used_ = 0;
  if (flag == 1) {
    error_ = make_status(Code::Internal, std::string(COMPRESSED_FLAG_ERROR));
  } else if (flag != 0) {
    error_ = make_status(
        Code::Internal,
        fmt::format("protocol error: received message with invalid compression flag: {} "
                    "(valid flags are 0 and 1)",
                    flag));
  } else if (limit_ && length_ > *limit_) {
    error_ = make_status(Code::OutOfRange, decoded_too_large(length_, *limit_));
  }
  if (error_) {
    state_ = State::Failed;
    return;
  }
  message_.clear();
  message_.reserve(std::min<std::size_t>(length_, kFirstReserve));
  state_ = length_ == 0 ? State::Ready : State::Body;
}

std::size_t Deframer::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    if (state_ == State::Prefix) {
      while (prefix_used_ < MESSAGE_PREFIX_SIZE && used < bytes.size())
        prefix_[prefix_used_++] = static_cast<unsigned char>(bytes[used++]);
      if (prefix_used_ == MESSAGE_PREFIX_SIZE)
        check_prefix();
    } else if (state_ == State::Body) {
      const std::size_t n = std::min(length_ - message_.size(), bytes.size() - used);
      // Past the first piece the peer is really sending a large message: room for all of it
      // at once instead of copying it on every doubling.
      if (message_.size() + n > message_.capacity() && length_ <= kWholeReserve)
        message_.reserve(length_);
      message_.append(bytes.data() + used, n);
      used += n;
      if (message_.size() == length_)
        state_ = State::Ready;
    } else {
      break;
    }
  }
  return used;
}

std::optional<std::string> Deframer::take() {
  if (state_ != State::Ready)
    return std::nullopt;
  state_ = State::Prefix;
  return std::move(message_);
}

bool Deframer::take(std::string& out) {
  if (state_ != State::Ready)
    return false;
  state_ = State::Prefix;
  out.swap(message_);
  message_.clear();
  return true;
}

} // namespace ostrel::grpc
