#pragma once
// A few spare objects kept per thread for reuse: taking one costs no allocation once the
// thread is warm, and the bound keeps what an idle thread holds small. `Tag` tells apart
// lists of the same type.

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace ostrel::lib {

template <class T, std::size_t N, class Tag> class ThreadSpares {
public:
  static std::optional<T> take() {
    Kept& kept = here();
    if (kept.count == 0)
      return std::nullopt;
    return std::move(kept.items[--kept.count]);
  }
  // False, and `item` untouched, when the list is full.
  static bool give(T&& item) {
    Kept& kept = here();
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
};

} // namespace ostrel::lib
