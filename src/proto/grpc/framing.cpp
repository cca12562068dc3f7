#include "proto/grpc/framing.hpp"

#include "lib/h2/piece_buffers.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <memory>

namespace ostrel::grpc {

namespace {
// Reserved before any of a message has arrived: a 64 KiB body piece with its frame's fields.
constexpr std::size_t kFirstReserve = (64u << 10) + 1024;
// A message up to this size gets its whole length reserved once its first piece is in.
constexpr std::size_t kWholeReserve = 1u << 20;
// Messages from this size on are offered to the splitter, which sees at most kHeadProbe of
// their first bytes.
constexpr std::size_t kSplitFrom = 4u << 10;
constexpr std::size_t kHeadProbe = 256;

// Messages this small take a buffer that circulates (the thread's small buffers).
constexpr std::size_t kSmallMessage = kSplitFrom;
static_assert(kSmallMessage <= h2::SMALL_BUFFER_MAX);
} // namespace

std::string small_message_buffer(std::size_t length) {
  return h2::small_buffer(length);
}

void recycle_message_buffer(std::string&& buffer) {
  h2::spare_piece_buffer(std::move(buffer));
}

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
  case State::Head:
    return std::min(length_, kHeadProbe) - message_.size();
  case State::Body:
    return length_ - held();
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
    error_ =
        std::make_unique<Status>(make_status(Code::Internal, std::string(COMPRESSED_FLAG_ERROR)));
  } else if (flag != 0) {
    error_ = std::make_unique<Status>(make_status(
        Code::Internal,
        fmt::format("protocol error: received message with invalid compression flag: {} "
                    "(valid flags are 0 and 1)",
                    flag)));
  } else if (length_ > limit_) {
    error_ =
        std::make_unique<Status>(make_status(Code::OutOfRange, decoded_too_large(length_, limit_)));
  }
  if (error_) {
    state_ = State::Failed;
    return;
  }
  message_.clear();
  tail_.clear();
  split_ = false;
  if (splitter_ && length_ >= kSplitFrom) {
    // The head is small and given back once decoded: it circulates like a small message.
    if (message_.capacity() < kHeadProbe)
      message_ = small_message_buffer(kHeadProbe);
    state_ = State::Head;
    return;
  }
  if (length_ > 0 && length_ <= kSmallMessage && message_.capacity() < length_)
    message_ = small_message_buffer(length_);
  else
    message_.reserve(std::min<std::size_t>(length_, kFirstReserve));
  state_ = length_ == 0 ? State::Ready : State::Body;
}

// Once the splitter can tell, what follows the head goes to the tail's own buffer.
void Deframer::split_head() {
  const auto head = splitter_(message_, length_);
  if (!head && message_.size() < std::min(length_, kHeadProbe))
    return;
  state_ = State::Body;
  if (!head || *head == 0 || *head > message_.size()) {
    message_.reserve(std::min<std::size_t>(length_, kWholeReserve));
    return;
  }
  split_ = true;
  const std::size_t tail = length_ - *head;
  if (tail <= h2::PIECE_BUFFER_BYTES)
    tail_ = h2::piece_buffer(tail);
  else
    tail_.reserve(std::min(tail, kWholeReserve));
  tail_.append(message_, *head);
  message_.resize(*head);
}

std::size_t Deframer::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    if (state_ == State::Prefix) {
      while (prefix_used_ < MESSAGE_PREFIX_SIZE && used < bytes.size())
        prefix_[prefix_used_++] = static_cast<unsigned char>(bytes[used++]);
      if (prefix_used_ == MESSAGE_PREFIX_SIZE)
        check_prefix();
    } else if (state_ == State::Head) {
      const std::size_t n = std::min(wanted(), bytes.size() - used);
      message_.append(bytes.data() + used, n);
      used += n;
      split_head();
    } else if (state_ == State::Body) {
      const std::size_t n = std::min(length_ - held(), bytes.size() - used);
      std::string& into = split_ ? tail_ : message_;
      // Past the first piece the peer is really sending a large message: room for all of it
      // at once instead of copying it on every doubling.
      if (into.size() + n > into.capacity() && length_ <= kWholeReserve)
        into.reserve(length_);
      into.append(bytes.data() + used, n);
      used += n;
      if (held() == length_)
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
  message_ += tail_;
  return std::move(message_);
}

bool Deframer::take(std::string& out) {
  if (state_ != State::Ready)
    return false;
  state_ = State::Prefix;
  message_ += tail_;
  out.swap(message_);
  message_.clear();
  return true;
}

bool Deframer::take(Message& out) {
  if (state_ != State::Ready)
    return false;
  state_ = State::Prefix;
  out.head.swap(message_);
  message_.clear();
  // The tail goes with the message: the next one lands in a buffer of its own.
  out.tail = std::move(tail_);
  tail_ = std::string();
  return true;
}

} // namespace ostrel::grpc
