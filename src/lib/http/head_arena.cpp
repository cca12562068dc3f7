/*
 * Serves request-head allocations by bumping an offset through one fixed block, reused from a
 * per-thread spare pool, and sends requests that do not fit or need over-alignment to global
 * operator new. Memory inside the block is never freed on its own; the whole block goes back to
 * the pool when the arena is destroyed.
 */
#include "lib/http/head_arena.hpp"

#include "lib/thread_spares.hpp"

#include <new>

namespace ostrel::http {

namespace {
// Blocks kept per thread between heads, for the requests a thread runs at once.
struct BlockTag;
using SpareBlocks = lib::ThreadSpares<std::unique_ptr<std::byte[]>, 8, BlockTag>;
} // namespace

HeadArena::HeadArena() {
  if (auto spare = SpareBlocks::take()) {
    block_ = std::move(*spare);
  } else {
    block_ = std::make_unique_for_overwrite<std::byte[]>(BLOCK_BYTES);
  }
}

HeadArena::~HeadArena() {
  SpareBlocks::give(std::move(block_));
}

void* HeadArena::allocate(std::size_t bytes, std::size_t align) {
  // Rounds used_ up to a multiple of align: used_ 13 with align 8 gives 16.
  const std::size_t start = (used_ + align - 1) / align * align;
  // Testing bytes first keeps BLOCK_BYTES - bytes from wrapping.
  if (align <= alignof(std::max_align_t) && bytes <= BLOCK_BYTES && start <= BLOCK_BYTES - bytes) {
    used_ = start + bytes;
    return block_.get() + start;
  }
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    return ::operator new(bytes);
  return ::operator new (bytes, std::align_val_t{align});
}

void HeadArena::deallocate(void* pointer, std::size_t bytes, std::size_t align) noexcept {
  const auto* at = static_cast<const std::byte*>(pointer);
  if (at >= block_.get() && at < block_.get() + BLOCK_BYTES)
    return;
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(pointer, bytes);
  } else {
    ::operator delete (pointer, bytes, std::align_val_t{align});
  }
}

} // namespace ostrel::http
