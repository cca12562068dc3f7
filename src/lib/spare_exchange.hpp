#pragma once
// Spares that the threads' own lists pass between them. A thread that gives back more than
// it takes (it frees what another thread made) would free the overflow, and the other would
// allocate as much: instead a full list hands a few over here and an empty one draws a few
// from here, under one short lock per batch. Bounded: past `N` items the giver frees.
// Users keep theirs for the whole process (made with `new`, never deleted), so that a thread
// that ends after static objects are destroyed still finds it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <utility>

namespace ostrel::lib {

template <class T, std::size_t N> class SpareExchange {
public:
  // Moves in the last items of `items[0, count)`, as many as fit; returns how many it took.
  std::size_t hand_in(T* items, std::size_t count) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(count, N - held_);
    for (std::size_t at = count - n; at < count; ++at)
      items_[held_++] = std::move(items[at]);
    return n;
  }

  // Moves up to `count` items out to `into[0, n)`; returns n.
  std::size_t draw(T* into, std::size_t count) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(count, held_);
    for (std::size_t at = 0; at < n; ++at)
      into[at] = std::move(items_[--held_]);
    return n;
  }

private:
  std::mutex mutex_;
  std::array<T, N> items_{};
  std::size_t held_ = 0;
};

} // namespace ostrel::lib
