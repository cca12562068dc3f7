#pragma once
// Internal to src/lib/async: the queue of a bounded channel, one array that is allocated on
// the first item and grows only as far as the channel's capacity needs. A channel that holds
// nothing holds no array (a deque would take half a kilobyte at once): an emptied one goes
// back to a few spare blocks of the thread, by size class, whatever channel takes the next.
// Classes rather than types, so that a thread that empties one kind of channel and fills
// another (a request's two directions) reuses what it gave back.

#include "lib/spare_blocks.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::lib::detail {

template <class T> class Ring {
public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return *slots_[head_]; }

  // Grows before it touches `value`: a failed allocation leaves it where it was.
  void push_back(T&& value) {
    if (size_ == slots_.size())
      grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
    ++size_;
  }

  void pop_front() {
    slots_[head_].reset();
    head_ = static_cast<std::uint32_t>((head_ + 1) % slots_.size());
    if (--size_ == 0)
      release();
  }

  void swap(Ring& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

private:
  void release() {
    head_ = 0;
    Slots().swap(slots_);
  }

  void grow() {
    Slots bigger(std::max<std::size_t>(1, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }

  using Slots = std::vector<std::optional<T>, lib::SpareAllocator<std::optional<T>>>;
  Slots slots_;
  // A channel holds a few items: two counts in the room of one.
  std::uint32_t head_ = 0;
  std::uint32_t size_ = 0;
};

} // namespace ostrel::lib::detail
