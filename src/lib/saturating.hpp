#pragma once
// Saturating arithmetic for unsigned counters: they stick at their bounds instead of wrapping.

#include <concepts>
#include <limits>

namespace ostrel::lib {

template <std::unsigned_integral T> constexpr T saturating_add(T a, T b) {
  T sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}

template <std::unsigned_integral T> constexpr T saturating_sub(T a, T b) {
  return a > b ? T(a - b) : T(0);
}

template <std::unsigned_integral T> constexpr void saturating_increment(T& counter) {
  if (counter != std::numeric_limits<T>::max())
    ++counter;
}

template <std::unsigned_integral T> constexpr void saturating_decrement(T& counter) {
  if (counter != 0)
    --counter;
}

} // namespace ostrel::lib
