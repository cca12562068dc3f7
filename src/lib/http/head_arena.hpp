#pragma once
// Storage for the fields of one HTTP/1.1 request head while it is parsed and handled: carved
// in order from a block that the thread keeps between requests, so that a head of ordinary
// size costs no allocation once the thread is warm. What does not fit comes from the heap.

#include <cstddef>
#include <memory>

namespace ostrel::http {

class HeadArena {
public:
  static constexpr std::size_t BLOCK_BYTES = 4096;

  HeadArena();
  ~HeadArena();
  HeadArena(const HeadArena&) = delete;
  HeadArena& operator=(const HeadArena&) = delete;

  void* allocate(std::size_t bytes, std::size_t align);
  // Space in the block is given back only with the arena.
  void deallocate(void* pointer, std::size_t bytes, std::size_t align) noexcept;

private:
  std::unique_ptr<std::byte[]> block_;
  std::size_t used_ = 0;
};

// An allocator over one arena, for the containers of one head.
template <class T> class HeadAllocator {
public:
  using value_type = T;

  explicit HeadAllocator(HeadArena& arena) noexcept : arena_(&arena) {}
  template <class U>
  HeadAllocator(const HeadAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* pointer, std::size_t n) noexcept {
    arena_->deallocate(pointer, n * sizeof(T), alignof(T));
  }
  HeadArena* arena() const noexcept { return arena_; }

  template <class U> bool operator==(const HeadAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

private:
  HeadArena* arena_;
};

} // namespace ostrel::http
