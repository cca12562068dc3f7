#include "lib/h2/piece_buffers.hpp"

#include "lib/thread_spares.hpp"

namespace ostrel::h2 {

namespace {

struct PieceTag;
using Spares = lib::ThreadSpares<std::string, 8, PieceTag>;

} // namespace

std::string piece_buffer(std::size_t size) {
  if (size <= PIECE_BUFFER_BYTES) {
    if (auto spare = Spares::take()) {
      spare->clear();
      return std::move(*spare);
    }
  }
  std::string buffer;
  buffer.reserve(size);
  return buffer;
}

std::string piece_buffer_to_fill(std::size_t size) {
  std::string buffer;
  if (size <= PIECE_BUFFER_BYTES) {
    if (auto spare = Spares::take())
      buffer = std::move(*spare);
  }
  if (buffer.capacity() < size)
    buffer.reserve(size);
  buffer.resize(size); // a spare keeps the length it was written with: mostly a shrink
  return buffer;
}

void spare_piece_buffer(std::string&& buffer) {
  // Larger buffers are not kept: a spare's room is what every taker may need, and no more.
  // A spare keeps its length, so that a read into it need not clear it first.
  if (buffer.capacity() >= PIECE_BUFFER_BYTES && buffer.capacity() <= 2 * PIECE_BUFFER_BYTES) {
    if (Spares::give(std::move(buffer)))
      return;
  }
  std::string().swap(buffer);
}

} // namespace ostrel::h2
