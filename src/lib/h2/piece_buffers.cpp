#include "lib/h2/piece_buffers.hpp"

#include "lib/thread_spares.hpp"

namespace ostrel::h2 {

namespace {

struct PieceTag;
using Spares = lib::ThreadSpares<std::string, 8, PieceTag>;

} // namespace

std::string piece_buffer(std::size_t size) {
  if (size <= PIECE_BUFFER_BYTES) {
    if (auto spare = Spares::take())
      return std::move(*spare);
  }
  std::string buffer;
  buffer.reserve(size);
  return buffer;
}

void spare_piece_buffer(std::string&& buffer) {
  // Larger buffers are not kept: a spare's room is what every taker may need, and no more.
  if (buffer.capacity() >= PIECE_BUFFER_BYTES && buffer.capacity() <= 2 * PIECE_BUFFER_BYTES) {
    buffer.clear();
    if (Spares::give(std::move(buffer)))
      return;
  }
  std::string().swap(buffer);
}

} // namespace ostrel::h2
