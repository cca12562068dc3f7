#pragma once
// A few spare objects kept per thread for reuse: taking one costs no allocation once the
// thread is warm, and the bound keeps what an idle thread holds small. `Tag` tells apart
// lists of the same type. What one thread gives back beyond its room reaches the threads
// that take more than they give through an exchange of twice a list's room (`SpareExchange`):
// with only once, a 16 MiB echo cost up to half again as many allocations as a 4 MiB one.

#include "lib/spare_exchange.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace ostrel::lib {

template <class T, std::size_t N, class Tag> class ThreadSpares {
  static constexpr std::size_t kBatch = (N + 1) / 2; // moved to or from the exchange at once

public:
  static std::optional<T> take() {
    Kept& kept = here();
    if (kept.count == 0)
      kept.count = exchange().draw(kept.items.data(), kBatch);
    if (kept.count == 0)
      return std::nullopt;
    return std::move(kept.items[--kept.count]);
  }
  // False, and `item` untouched, when the list is full and so is the exchange.
  static bool give(T&& item) {
    Kept& kept = here();
    if (kept.count == N)
      kept.count -= exchange().hand_in(kept.items.data() + N - kBatch, kBatch);
    if (kept.count == N)
      return false;
    kept.items[kept.count++] = std::move(item);
    return true;
  }

private:
  struct Kept {
    std::array<T, N> items{};
    std::size_t count = 0;
  };
  static Kept& here() {
    thread_local Kept kept;
    return kept;
  }
  static SpareExchange<T, 2 * N>& exchange() {
    static auto* shared = new SpareExchange<T, 2 * N>;
    return *shared;
  }
};

} // namespace ostrel::lib
