#include "lib/h2/piece_buffers.hpp"

#include <vector>

namespace ostrel::h2 {

namespace {

constexpr std::size_t kSpares = 8;

std::vector<std::string>& spares() {
  thread_local std::vector<std::string> kept;
  return kept;
}

} // namespace

std::string piece_buffer(std::size_t size) {
  auto& kept = spares();
  if (size <= PIECE_BUFFER_BYTES && !kept.empty()) {
    std::string buffer = std::move(kept.back());
    kept.pop_back();
    return buffer;
  }
  std::string buffer;
  buffer.reserve(size);
  return buffer;
}

void spare_piece_buffer(std::string&& buffer) {
  auto& kept = spares();
  // Larger buffers are not kept: a spare's room is what every taker may need, and no more.
  if (buffer.capacity() < PIECE_BUFFER_BYTES || buffer.capacity() > 2 * PIECE_BUFFER_BYTES ||
      kept.size() >= kSpares) {
    std::string().swap(buffer);
    return;
  }
  buffer.clear();
  if (kept.capacity() < kSpares)
    kept.reserve(kSpares);
  kept.push_back(std::move(buffer));
}

} // namespace ostrel::h2
