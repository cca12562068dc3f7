#include "lib/h2/piece_buffers.hpp"

#include "lib/thread_spares.hpp"

#include <algorithm>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace ostrel::h2 {

namespace {

struct PieceTag;
using Spares = lib::ThreadSpares<std::string, PIECE_SPARES_PER_THREAD, PieceTag>;
struct SmallTag;
using SmallSpares = lib::ThreadSpares<std::string, SMALL_SPARES_PER_THREAD, SmallTag>;

// A kept buffer's bytes, terminator included, are out of bounds until it is taken again.
void poison(const char* data, std::size_t capacity, bool kept) {
#if defined(__SANITIZE_ADDRESS__)
  if (kept)
    ASAN_POISON_MEMORY_REGION(data, capacity + 1);
  else
    ASAN_UNPOISON_MEMORY_REGION(data, capacity + 1);
#else
  (void)data;
  (void)capacity;
  (void)kept;
#endif
}

template <class List> std::optional<std::string> take_spare() {
  auto spare = List::take();
  if (spare)
    poison(spare->data(), spare->capacity(), false);
  return spare;
}

template <class List> bool give_spare(std::string& buffer) {
  const char* data = buffer.data();
  const std::size_t capacity = buffer.capacity();
  if (!List::give(std::move(buffer)))
    return false;
  poison(data, capacity, true);
  return true;
}

} // namespace

std::string piece_buffer(std::size_t size) {
  if (size <= PIECE_BUFFER_BYTES) {
    if (auto spare = take_spare<Spares>()) {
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
    if (auto spare = take_spare<Spares>())
      buffer = std::move(*spare);
  }
  if (buffer.capacity() < size)
    buffer.reserve(size);
  buffer.resize(size); // a spare keeps the length it was written with: mostly a shrink
  return buffer;
}

std::string small_buffer(std::size_t size) {
  std::string buffer;
  if (size <= SMALL_BUFFER_MAX) {
    if (auto spare = take_spare<SmallSpares>())
      buffer.swap(*spare);
    else if (size == 0)
      return buffer; // sized by its first append, which may well be large
  }
  buffer.reserve(std::max(size, SMALL_BUFFER_MIN));
  return buffer;
}

void spare_piece_buffer(std::string&& buffer) {
  // Larger buffers are not kept: a spare's room is what every taker may need, and no more.
  // A piece spare keeps its length, so that a read into it need not clear it first.
  const std::size_t room = buffer.capacity();
  if (room >= PIECE_BUFFER_BYTES && room <= 2 * PIECE_BUFFER_BYTES) {
    if (give_spare<Spares>(buffer))
      return;
  } else if (room >= SMALL_BUFFER_MIN && room <= SMALL_BUFFER_MAX) {
    buffer.clear();
    if (give_spare<SmallSpares>(buffer))
      return;
  }
  std::string().swap(buffer);
}

} // namespace ostrel::h2
