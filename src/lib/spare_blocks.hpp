#pragma once
// Blocks of memory kept per thread by size class, up to 4 KiB, for small objects and
// buffers that come and go with each request: once the thread is warm, taking one costs no
// allocation. Classes rather than types, so that what one kind of object gives back serves
// another of about the same size.

#include <array>
#include <bit>
#include <cstddef>
#include <new>
#include <vector>

namespace ostrel::lib {

class SpareBlocks {
public:
  static constexpr std::size_t kSmallest = 256;
  static constexpr std::size_t kClasses = 5; // up to 4 KiB
  static constexpr std::size_t kPerClass = 16;

  static void* take(std::size_t bytes) {
    const std::size_t c = size_class(bytes);
    if (c < kClasses && !lists_gone) {
      auto& blocks = lists()[c];
      if (!blocks.empty()) {
        void* block = blocks.back();
        blocks.pop_back();
        return block;
      }
      return ::operator new(kSmallest << c);
    }
    return ::operator new(bytes);
  }

  static void give(void* block, std::size_t bytes) {
    const std::size_t c = size_class(bytes);
    if (c < kClasses && !lists_gone) {
      auto& blocks = lists()[c];
      if (blocks.size() < kPerClass) {
        if (blocks.capacity() == 0)
          blocks.reserve(kPerClass);
        blocks.push_back(block);
        return;
      }
    }
    ::operator delete(block);
  }

private:
  struct Lists : std::array<std::vector<void*>, kClasses> {
    ~Lists() {
      lists_gone = true;
      for (auto& blocks : *this)
        for (void* block : blocks)
          ::operator delete(block);
    }
  };

  static std::size_t size_class(std::size_t bytes) {
    if (bytes <= kSmallest)
      return 0;
    return static_cast<std::size_t>(std::bit_width((bytes - 1) / kSmallest));
  }

  // Set as the thread's lists go: what static objects free after that goes to the heap.
  static inline thread_local bool lists_gone = false;

  static Lists& lists() {
    thread_local Lists blocks;
    return blocks;
  }
};

template <class T> struct SpareAllocator {
  using value_type = T;
  SpareAllocator() = default;
  template <class U> SpareAllocator(const SpareAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(SpareBlocks::take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { SpareBlocks::give(p, n * sizeof(T)); }
  template <class U> bool operator==(const SpareAllocator<U>&) const { return true; }
};

} // namespace ostrel::lib
