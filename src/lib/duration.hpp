#pragma once
// Durations of configuration options: whole seconds plus nanoseconds, converted exactly from
// the seconds given on the command line.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

namespace ostrel::lib {

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0; // 0 to 999,999,999

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

  constexpr bool is_zero() const { return seconds == 0 && nanos == 0; }
  // Saturates at nanoseconds::max() (about 292 years).
  std::chrono::nanoseconds to_chrono() const;
};

// `seconds` rounded to the nearest nanosecond of its exact binary value, ties to even.
// Errors (lib::Error, message only): "<label> must be positive" for NaN, infinities, zero of
// either sign and negatives; "<label> is too large" for 2^64 s or more. A value below half a
// nanosecond gives a zero duration.
Duration positive_duration(std::string_view label, double seconds);
// As above; "<label> must be non-negative" for NaN, infinities and values below zero. Negative
// zero gives a zero duration.
Duration nonnegative_duration(std::string_view label, double seconds);

// `at` plus `d`, saturating at the clock's largest (or smallest) time point instead of
// overflowing; for "now plus a configured duration".
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point at,
                                                     Duration d);
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point at,
                                                     std::chrono::nanoseconds d);

} // namespace ostrel::lib
