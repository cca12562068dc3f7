#include "lib/http/inbound_pieces.hpp"

#include "lib/h2/piece_buffers.hpp"

#include <algorithm>
#include <utility>

namespace ostrel::http {

namespace {
// A stream's small buffer grows in place up to this; past it the bytes go to body pieces.
constexpr std::size_t kSmallPiece = 16u << 10;
} // namespace

void InboundPieces::append(std::string_view bytes, std::size_t piece_room) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    std::string& last = rest_.empty() ? first_ : rest_.back();
    // A small body lands in one of the thread's small buffers: handed on whole, it comes
    // back from where it is written or encoded. Once a body has streamed into pieces, what
    // follows goes to pieces too: a small buffer grown each time would cost an allocation
    // per piece.
    if (!streaming_ && last.empty() && last.capacity() < h2::SMALL_BUFFER_MIN &&
        bytes.size() <= h2::SMALL_BUFFER_MAX)
      last = h2::small_buffer(bytes.size());
    const std::size_t fits = last.capacity() - last.size();
    if (bytes.size() <= fits || (!streaming_ && last.capacity() <= kSmallPiece &&
                                 last.size() + bytes.size() <= kSmallPiece)) {
      last.append(bytes);
      return;
    }
    if (last.capacity() > kSmallPiece && fits > 0) {
      last.append(bytes.substr(0, fits));
      bytes.remove_prefix(fits);
    }
    std::string piece = h2::piece_buffer(std::min(piece_room, h2::PIECE_BUFFER_BYTES));
    streaming_ = true;
    if (rest_.empty() && first_.capacity() <= kSmallPiece) {
      // A body is streaming in: what the small buffer holds moves to its first piece, so
      // that a reader takes them in one.
      piece.append(front());
      h2::spare_piece_buffer(std::exchange(first_, std::move(piece)));
      offset_ = 0;
    } else {
      if (rest_.capacity() == 0)
        rest_.reserve(4); // a stream window's worth of pieces
      rest_.push_back(std::move(piece));
    }
  }
}

std::string_view InboundPieces::front() const {
  return std::string_view(first_).substr(offset_);
}

void InboundPieces::consume(std::size_t n) {
  offset_ += n;
  size_ -= n;
  if (offset_ == first_.size()) {
    retire(first_);
    advance();
  }
}

std::string InboundPieces::take(std::size_t max_bytes) {
  const std::size_t n = std::min(first_.size() - offset_, std::max<std::size_t>(max_bytes, 1));
  if (offset_ == 0 && n == first_.size()) {
    size_ -= n;
    std::string whole = std::move(first_);
    first_ = std::string();
    advance();
    return whole;
  }
  std::string part = first_.substr(offset_, n);
  consume(n);
  return part;
}

void InboundPieces::clear() {
  retire(first_);
  for (auto& piece : rest_)
    retire(piece);
  std::vector<std::string>().swap(rest_);
  offset_ = 0;
  size_ = 0;
}

// The front is done with: the next piece takes its place.
void InboundPieces::advance() {
  offset_ = 0;
  if (rest_.empty())
    return;
  first_ = std::move(rest_.front());
  rest_.erase(rest_.begin());
  if (rest_.empty())
    std::vector<std::string>().swap(rest_); // a stream that lives for hours keeps none
}

// A drained buffer goes back to the thread's spares: a stream that waits for hours between
// messages (a data slot) holds none.
void InboundPieces::retire(std::string& piece) {
  h2::spare_piece_buffer(std::exchange(piece, std::string()));
}

} // namespace ostrel::http
