/*
 * Checks positive_duration and nonnegative_duration, which turn a double count of seconds into a
 * Duration of whole seconds and nanoseconds, along with the Duration helpers. The cases pin
 * rounding to the nearest nanosecond with ties to even, and error messages that carry the caller's
 * label. They also pin the range limit near 2^64 seconds, ordering by seconds then nanoseconds,
 * and saturation of to_chrono and saturating_add at std::chrono's limits.
 */
#include "lib/duration.hpp"
#include "lib/error.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace ostrel::lib {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One conversion case: the input in seconds, and the expected whole seconds and nanoseconds.
struct RoundingCase {
  double seconds;
  std::uint64_t want_seconds;
  std::uint32_t want_nanos;
};

TEST(Duration, ConvertsToTheNearestNanosecondTiesToEven) {
  // For positive inputs both conversions must agree, so each case checks both.
  const RoundingCase cases[] = {
      {1.5, 1, 500'000'000},
      {1e-10, 0, 0},                             // below half a nanosecond
      {0.0009765625, 0, 976'562},                // 2^-10 s = 976,562.5 ns: tie, down to even
      {0.0029296875, 0, 2'929'688},              // 2,929,687.5 ns: tie, up to even
      {1.5e-9, 0, 1},                            // the double lies just below 1.5 ns
      {0.1, 0, 100'000'000},                     // 0.1000000000000000055... s
      {5e-324, 0, 0},                            // smallest subnormal
      {4503599627370496.0, 4503599627370496, 0}, // 2^52
      {4503599627370497.0, 4503599627370497, 0}, // 2^52 + 1
      {18446744073709549568.0, 18446744073709549568u, 0}, // largest double below 2^64
      {0.9999999999, 1, 0},                               // rounds up into the next second
      {999999999.9999999, 999999999, 999999881},          // 999999999.99999988079... s
  };
  for (const auto& c : cases) {
    // Hexfloat shows the exact bits of the input, which matter for the tie and near-tie cases.
    SCOPED_TRACE(testing::Message() << std::hexfloat << c.seconds);
    const auto d = positive_duration("interval", c.seconds);
    EXPECT_EQ(d.seconds, c.want_seconds);
    EXPECT_EQ(d.nanos, c.want_nanos);
    EXPECT_EQ(nonnegative_duration("interval", c.seconds), d);
  }
}

// Runs convert on seconds and returns the Error's text, or "no error" if the call returned. Either
// conversion can be passed as a function pointer.
std::string error_of(Duration (*convert)(std::string_view, double), double seconds) {
  try {
    convert("health interval", seconds);
  } catch (const Error& error) {
    return error.what();
  }
  return "no error";
}

TEST(Duration, RefusesWithTheLabel) {
  // positive_duration refuses zero of either sign, as well as negatives, NaN and infinities.
  // nonnegative_duration accepts both zeros, so they are absent from its list.
  for (double bad : {0.0, -0.0, -1.0, -1e-300, nan, -nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of(positive_duration, bad), "health interval must be positive");
  }
  for (double bad : {-1e-300, -1.0, nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of(nonnegative_duration, bad), "health interval must be non-negative");
  }
  // 2^64 seconds and beyond are refused as too large, while the largest double below 2^64 in the
  // rounding cases is accepted.
  for (double huge : {18446744073709551616.0, 1e300, std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(huge);
    EXPECT_EQ(error_of(positive_duration, huge), "health interval is too large");
    EXPECT_EQ(error_of(nonnegative_duration, huge), "health interval is too large");
  }
}

TEST(Duration, ZeroOfEitherSignIsNonNegative) {
  EXPECT_EQ(nonnegative_duration("grace", 0.0), Duration{});
  EXPECT_EQ(nonnegative_duration("grace", -0.0), Duration{});
  EXPECT_TRUE(nonnegative_duration("grace", -0.0).is_zero());
}

TEST(Duration, ComparesSecondsThenNanos) {
  EXPECT_LT((Duration{5, 999'999'999}), (Duration{6, 0}));
  EXPECT_LT((Duration{5, 0}), (Duration{5, 1}));
  EXPECT_EQ((Duration{5, 1}), (Duration{5, 1}));
}

TEST(Duration, ChronoConversionAndAdditionSaturate) {
  using std::chrono::nanoseconds;
  using Clock = std::chrono::steady_clock;
  // 2 s and 5 ns come to 2,000,000,005 ns.
  EXPECT_EQ((Duration{2, 5}).to_chrono(), nanoseconds(2'000'000'005));
  // Durations beyond what nanoseconds can count clamp to nanoseconds::max(), which is
  // 9,223,372,036 s and 854,775,807 ns. One nanosecond less still converts exactly.
  EXPECT_EQ((Duration{~std::uint64_t{0}, 999'999'999}).to_chrono(), nanoseconds::max());
  EXPECT_EQ((Duration{9'223'372'036, 854'775'807}).to_chrono(), nanoseconds::max());
  EXPECT_EQ((Duration{9'223'372'036, 854'775'806}).to_chrono(),
            nanoseconds::max() - nanoseconds(1));

  const auto now = Clock::now();
  EXPECT_EQ(saturating_add(now, Duration{1, 0}), now + std::chrono::seconds(1));
  // Sums that would pass the time_point's maximum clamp to max, and a sum below its minimum clamps
  // to min.
  EXPECT_EQ(saturating_add(now, Duration{~std::uint64_t{0}, 0}), Clock::time_point::max());
  EXPECT_EQ(saturating_add(now, nanoseconds::max()), Clock::time_point::max());
  EXPECT_EQ(saturating_add(Clock::time_point::min() + nanoseconds(5), nanoseconds::min()),
            Clock::time_point::min());
}

} // namespace
} // namespace ostrel::lib
