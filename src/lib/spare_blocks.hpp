#pragma once
// Blocks of memory kept per thread by size class, up to 4 KiB, for small objects and
// buffers that come and go with each request: once the thread is warm, taking one costs no
// allocation. Classes rather than types, so that what one kind of object gives back serves
// another of about the same size. Four classes per power of two, so that a block that lives
// long (an idle connection's state, nghttp2's) wastes less than a fifth of itself. Blocks
// that one thread frees beyond its room, having been taken by another, reach the threads
// that take more than they give through a bounded exchange per class (`SpareExchange`).

#include "lib/spare_exchange.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ostrel::lib {

class SpareBlocks {
public:
  static constexpr std::size_t kSmallest = 64;
  static constexpr std::size_t kLargest = 4096;
  static constexpr std::size_t kStepsPerDoubling = 4;
  // 64, then 80, 96, 112, 128, 160, ... 3584, 4096
  static constexpr std::size_t kClasses =
      1 + kStepsPerDoubling * (std::bit_width(kLargest) - std::bit_width(kSmallest));
  // At most 400 blocks, 410 KiB in all, per thread, and as many again in the exchanges for
  // the whole process: with 8 per class a small HTTP/2 request cost a fifth of an allocation
  // more.
  static constexpr std::size_t kPerClass = 16;
  static constexpr std::size_t kBatch = kPerClass / 2; // moved to or from the exchange at once

  static void* take(std::size_t bytes) {
    const std::size_t c = size_class(bytes);
    if (c < kClasses && !lists_gone) {
      auto& blocks = lists()[c];
      if (blocks.empty())
        draw(c, blocks);
      if (!blocks.empty()) {
        void* block = blocks.back();
        blocks.pop_back();
        return block;
      }
      return ::operator new(class_room(c));
    }
    return ::operator new(bytes);
  }

  static void give(void* block, std::size_t bytes) {
    const std::size_t c = size_class(bytes);
    if (c < kClasses && !lists_gone) {
      auto& blocks = lists()[c];
      if (blocks.size() == kPerClass)
        hand_in(c, blocks);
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

  using Exchanges = std::array<SpareExchange<void*, kPerClass>, kClasses>;

  static Exchanges& exchanges() {
    static auto* shared = new Exchanges;
    return *shared;
  }

  static void draw(std::size_t c, std::vector<void*>& blocks) {
    if (blocks.capacity() == 0)
      blocks.reserve(kPerClass);
    blocks.resize(kBatch);
    blocks.resize(exchanges()[c].draw(blocks.data(), kBatch));
  }

  static void hand_in(std::size_t c, std::vector<void*>& blocks) {
    const std::size_t kept = blocks.size() - kBatch;
    blocks.resize(kept + kBatch - exchanges()[c].hand_in(blocks.data() + kept, kBatch));
  }

  static constexpr std::size_t size_class(std::size_t bytes) {
    if (bytes <= kSmallest)
      return 0;
    const std::size_t last = bytes - 1;
    const std::size_t doubling = std::bit_width(last) - 1; // 2^doubling <= last
    const std::size_t step = (last >> (doubling - 2)) & (kStepsPerDoubling - 1);
    return 1 + (doubling - (std::bit_width(kSmallest) - 1)) * kStepsPerDoubling + step;
  }

  static constexpr std::size_t class_room(std::size_t c) {
    if (c == 0)
      return kSmallest;
    const std::size_t doubling = (std::bit_width(kSmallest) - 1) + (c - 1) / kStepsPerDoubling;
    const std::size_t step = (c - 1) % kStepsPerDoubling;
    return (std::size_t{1} << doubling) + (step + 1) * (std::size_t{1} << (doubling - 2));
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

// Frees an object made by make_spare_unique, its block back to the thread's spares.
struct SpareDelete {
  template <class T> void operator()(T* object) const {
    object->~T();
    SpareBlocks::give(object, sizeof(T));
  }
};
template <class T> using SpareUnique = std::unique_ptr<T, SpareDelete>;

template <class T, class... Args> SpareUnique<T> make_spare_unique(Args&&... args) {
  void* block = SpareBlocks::take(sizeof(T));
  try {
    return SpareUnique<T>(new (block) T(std::forward<Args>(args)...));
  } catch (...) {
    SpareBlocks::give(block, sizeof(T));
    throw;
  }
}

} // namespace ostrel::lib
