/*
 * Turns configured second counts given as doubles into a Duration of whole seconds plus
 * nanoseconds, rejecting bad values with an Error that names the setting, and adds durations to
 * steady-clock times without overflow. The conversion reads the double's bits and rounds to the
 * nearest nanosecond in exact integer arithmetic, so no floating-point rounding adds to the
 * result.
 */
#include "lib/duration.hpp"

#include "lib/error.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace ostrel::lib {

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t nanos_per_second = 1'000'000'000;

// `label` comes first, so a message reads as the setting's name followed by `what`.
[[noreturn]] void fail(std::string_view label, std::string_view what) {
  std::string message(label);
  message += what;
  throw Error(message);
}

// `seconds` is finite and not negative (negative zero allowed).
Duration convert(std::string_view label, double seconds) {
  const auto bits = std::bit_cast<std::uint64_t>(seconds);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent; // value = mantissa * 2^exponent
  // A subnormal has no implicit leading bit; the sign bit is masked off, so -0.0 gives a zero
  // mantissa and an empty Duration.
  if (biased == 0) {
    exponent = -1074;
  } else {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  if (mantissa == 0)
    return {};
  // With 53 mantissa bits, a shift above 11 always reaches bit 64.
  if (exponent >= 0) {
    // A whole number of seconds; below 2^64 only when the shifted mantissa fits.
    if (exponent > 11 || (exponent > 0 && (mantissa >> (64 - exponent)) != 0))
      fail(label, " is too large");
    return {mantissa << exponent, 0};
  }
  // Example: 1.5 has mantissa 3·2^51 and shift 52, so whole = 3e9/2 = 1'500'000'000 exactly,
  // giving {1, 500000000}.
  const int shift = -exponent;
  const u128 scaled = u128{mantissa} * nanos_per_second; // below 2^83
  u128 whole;
  if (shift >= 100) {
    whole = 0; // below 2^-16 ns
  } else {
    whole = scaled >> shift;
    const u128 rest = scaled & ((u128{1} << shift) - 1);
    // A remainder of exactly half rounds to the even nanosecond.
    const u128 half = u128{1} << (shift - 1);
    if (rest > half || (rest == half && (whole & 1) != 0))
      ++whole;
  }
  return {static_cast<std::uint64_t>(whole / nanos_per_second),
          static_cast<std::uint32_t>(whole % nanos_per_second)};
}

} // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr auto max = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // u128 keeps seconds·1e9 exact; totals above the int64 maximum saturate instead of wrapping.
  const u128 total = u128{seconds} * nanos_per_second + nanos;
  if (total > static_cast<u128>(max))
    return std::chrono::nanoseconds(max);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(total));
}

Duration positive_duration(std::string_view label, double seconds) {
  // The negated comparison also rejects 0.0 and -0.0, whereas -0.0 passes nonnegative_duration.
  if (!std::isfinite(seconds) || !(seconds > 0.0))
    fail(label, " must be positive");
  return convert(label, seconds);
}

Duration nonnegative_duration(std::string_view label, double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0)
    fail(label, " must be non-negative");
  return convert(label, seconds);
}

std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point at,
                                                     std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  using Rep = Clock::duration::rep;
  const auto since = std::chrono::duration_cast<Clock::duration>(at.time_since_epoch()).count();
  const auto add = std::chrono::duration_cast<Clock::duration>(d).count();
  Rep sum;
  // On overflow the sign of `add` picks the bound: past max for forward, before min for backward.
  if (__builtin_add_overflow(since, add, &sum))
    return add > 0 ? Clock::time_point::max() : Clock::time_point::min();
  return Clock::time_point(Clock::duration(sum));
}

std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point at,
                                                     Duration d) {
  return saturating_add(at, d.to_chrono());
}

} // namespace ostrel::lib
