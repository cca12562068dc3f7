/*
 * Tests the supervisor's restart pacing helpers and compares whole Duration values, so most
 * expectations work as worked examples of the arithmetic. Backoff must double a delay up to a cap
 * and start over on reset. jittered must scale a delay by a factor drawn from a uniform source.
 * ServerLifecycleConfig::validate must report its first failing check. sleep_or_shutdown must end
 * either when the delay passes or when a watched flag changes. Results at the largest Duration
 * must saturate rather than wrap.
 */
#include "lib/error.hpp"
#include "supervisor/backoff.hpp"
#include "supervisor/server_lifecycle_config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace ostrel::supervisor {
namespace {

using lib::Duration;

// Each call returns the current delay and the next one is double it, clamped to the maximum: 1, 2,
// 4, 8, 16, and then 32 becomes 30.
TEST(Backoff, DoublesUpToTheMaximumAndResets) {
  Backoff backoff(Duration{1, 0}, Duration{30, 0});
  std::vector<std::uint64_t> seconds;
  for (int i = 0; i < 8; ++i)
    seconds.push_back(backoff.next_delay().seconds);
  EXPECT_EQ(seconds, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  // reset brings the next delay back to the 1 s minimum, not to the last clamped value.
  backoff.reset();
  EXPECT_EQ(backoff.next_delay(), (Duration{1, 0}));

  // Doubling carries nanoseconds into seconds: 0.6 s becomes 1.2 s (1 s and 200,000,000 ns), and
  // the next doubling, 2.4 s, is clamped to the 2 s maximum.
  Backoff fractional(Duration{0, 600'000'000}, Duration{2, 0});
  EXPECT_EQ(fractional.next_delay(), (Duration{0, 600'000'000}));
  EXPECT_EQ(fractional.next_delay(), (Duration{1, 200'000'000}));
  EXPECT_EQ(fractional.next_delay(), (Duration{2, 0}));

  const Duration largest{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  // The start is 2^63 seconds, so the first call yields it, and doubling it would need 2^64, one
  // past the uint64 range.
  Backoff huge(Duration{std::numeric_limits<std::uint64_t>::max() / 2 + 1, 0}, largest);
  (void)huge.next_delay();
  EXPECT_EQ(huge.next_delay(), largest); // saturates instead of wrapping
}

TEST(Jittered, ScalesByAFactorWithinTheJitter) {
  const Duration ten{10, 0};
  int draws = 0;
  const UniformSource counting = [&] {
    ++draws;
    return 0.5;
  };
  // With jitter 0 the delay comes back unchanged, and the counting source shows no draw was made.
  EXPECT_EQ(jittered(ten, 0.0, counting), ten);
  EXPECT_EQ(draws, 0); // jitter 0 draws nothing
  const struct {
    double uniform;
    double jitter;
    Duration expected;
  } cases[] = {
      {0.0, 0.2, Duration{8, 0}},
      {0.5, 0.2, Duration{10, 0}},
      {0.75, 0.2, Duration{11, 0}},
      {0.25, 0.5, Duration{7, 500'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uniform);
    EXPECT_EQ(jittered(ten, c.jitter, [&] { return c.uniform; }), c.expected);
  }
  // A uniform value just below 1 gives a factor just below 1.2, so the result must be under 12 s
  // but within rounding of it.
  const Duration near_one = jittered(ten, 0.2, [] { return std::nextafter(1.0, 0.0); });
  EXPECT_GE(near_one, (Duration{11, 999'999'000}));
  EXPECT_LE(near_one, (Duration{12, 0}));
  // The two-argument overload draws from its own source, so only the bounds can be checked: 200
  // draws must all stay within 0.8 s to 1.2 s.
  for (int i = 0; i < 200; ++i) {
    const Duration d = jittered(Duration{1, 0}, 0.2);
    ASSERT_GE(d, (Duration{0, 800'000'000}));
    ASSERT_LE(d, (Duration{1, 200'000'000}));
  }
  const Duration largest{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  // Here the factor is 1 - 0.5 + 0.99 = 1.49, which would overflow the largest Duration, so the
  // result must saturate at it.
  EXPECT_EQ(jittered(largest, 0.5, [] { return 0.99; }), largest);
}

TEST(ServerLifecycleConfig, ValidateReportsTheFirstFailingCheck) {
  // Turns validate's lib::Error into its message, or into "ok" when nothing is thrown, so each
  // case can compare plain text.
  const auto outcome = [](ServerLifecycleConfig config) -> std::string {
    try {
      config.validate();
      return "ok";
    } catch (const lib::Error& error) {
      return error.what();
    }
  };
  const std::string positive = "health intervals, thresholds, and restart delays must be positive";
  const std::string order = "minimum restart delay cannot exceed maximum restart delay";
  const std::string jitter = "restart jitter must be between 0 and 0.5";
  const struct {
    const char* name;
    void (*change)(ServerLifecycleConfig&);
    std::string expected;
  } cases[] = {
      {"defaults", [](ServerLifecycleConfig&) {}, "ok"},
      {"zero interval with min above max",
       [](ServerLifecycleConfig& c) {
         // Two faults at once: the positivity message wins over the order message, so positivity
         // is checked first.
         c.health_interval = {};
         c.restart_min_delay = {40, 0};
       },
       positive},
      {"zero threshold", [](ServerLifecycleConfig& c) { c.failure_threshold = 0; }, positive},
      {"zero min delay", [](ServerLifecycleConfig& c) { c.restart_min_delay = {}; }, positive},
      {"zero max delay", [](ServerLifecycleConfig& c) { c.restart_max_delay = {}; }, positive},
      {"min above max",
       [](ServerLifecycleConfig& c) {
         // One nanosecond over the default 30 s maximum fails, while exactly 30 s passes below, so
         // equal bounds are allowed.
         c.restart_min_delay = {30, 1};
       },
       order},
      {"min equals max",
       [](ServerLifecycleConfig& c) {
         c.restart_min_delay = {30, 0};
       },
       "ok"},
      {"jitter 0.5", [](ServerLifecycleConfig& c) { c.restart_jitter = 0.5; }, "ok"},
      {"jitter 0", [](ServerLifecycleConfig& c) { c.restart_jitter = 0.0; }, "ok"},
      {"jitter 0.5000001", [](ServerLifecycleConfig& c) { c.restart_jitter = 0.5000001; }, jitter},
      {"jitter negative", [](ServerLifecycleConfig& c) { c.restart_jitter = -0.01; }, jitter},
      {"jitter NaN",
       [](ServerLifecycleConfig& c) {
         // NaN and infinity must both fall outside the accepted 0 to 0.5 range.
         c.restart_jitter = std::numeric_limits<double>::quiet_NaN();
       },
       jitter},
      {"jitter infinite",
       [](ServerLifecycleConfig& c) { c.restart_jitter = std::numeric_limits<double>::infinity(); },
       jitter},
      {"zero graces",
       [](ServerLifecycleConfig& c) {
         // The three grace periods may be zero, since they are not part of the positivity check.
         c.startup_grace = {};
         c.stable_reset = {};
         c.termination_grace = {};
       },
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh default config, so earlier changes never carry over.
    ServerLifecycleConfig config;
    c.change(config);
    EXPECT_EQ(outcome(config), c.expected);
  }
}

class SleepOrShutdown : public ::testing::Test {
protected:
  // Spawns sleep_or_shutdown on a strand and runs the io_context for up to 10 s. run_for returns
  // early once the task ends. restart lets the next call run the same io_context again. A future
  // that is still pending after that raises an error instead of hanging the test.
  bool run(Duration delay, lib::WatchReceiver<bool>& receiver) {
    auto done = boost::asio::co_spawn(boost::asio::make_strand(ioc_),
                                      sleep_or_shutdown(delay, receiver), boost::asio::use_future);
    ioc_.run_for(std::chrono::seconds(10));
    ioc_.restart();
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      throw std::runtime_error("did not finish in time");
    return done.get();
  }
  boost::asio::io_context ioc_;
};

TEST_F(SleepOrShutdown, EndsWithTheDelayOrTheFlag) {
  auto [sender, receiver] = lib::make_watch(false);
  // A 1 ms delay with the flag left unchanged ends by the delay, giving false.
  EXPECT_FALSE(run(Duration{0, 1'000'000}, receiver)); // the delay passes

  sender.send(true); // set before the call and not yet seen: counts at once
  EXPECT_TRUE(run(Duration{3600, 0}, receiver));

  // A fresh watch keeps the true sent above out of the next two cases.
  auto [quiet_sender, quiet] = lib::make_watch(false);
  quiet_sender.send(false); // a change that still reads false ends the pause early
  EXPECT_FALSE(run(Duration{3600, 0}, quiet));

  { auto gone = std::move(quiet_sender); }
  EXPECT_TRUE(run(Duration{3600, 0}, quiet)); // every sender gone
}

TEST_F(SleepOrShutdown, AFlagSetDuringThePauseEndsIt) {
  auto [sender, receiver] = lib::make_watch(false);
  // The setter sends from another thread after 50 ms while the hour-long pause is pending, so the
  // wake-up must cross threads. join comes after run so the sender outlives the wait.
  std::thread setter([&sender = sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sender.send(true);
  });
  EXPECT_TRUE(run(Duration{3600, 0}, receiver));
  setter.join();
}

} // namespace
} // namespace ostrel::supervisor
