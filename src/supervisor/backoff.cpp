/*
 * Computes restart and reconnect delays. Backoff doubles its current delay on each next_delay call
 * up to max, jittered scales a delay by a random factor, and sleep_or_shutdown races a steady
 * timer against the shutdown watch. Durations are whole seconds plus nanoseconds, and every step
 * saturates at LARGEST instead of wrapping.
 */
#include "supervisor/backoff.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <random>

namespace ostrel::supervisor {
namespace {

// The largest representable duration, the cap for every saturating step below.
constexpr lib::Duration LARGEST{std::numeric_limits<std::uint64_t>::max(), 999'999'999};

// Doubles with a carry from the nanoseconds: for 1.6s the nanos 600,000,000 reach half a second,
// so carry is 1, seconds become 1*2+1 = 3 and nanos 1,200,000,000 % 1,000,000,000 = 200,000,000,
// giving 3.2s. Returns LARGEST when seconds*2+carry would pass its seconds.
lib::Duration doubled(lib::Duration d) {
  const std::uint64_t carry = d.nanos >= 500'000'000 ? 1 : 0;
  if (d.seconds > (LARGEST.seconds - carry) / 2)
    return LARGEST;
  return lib::Duration{d.seconds * 2 + carry,
                       static_cast<std::uint32_t>(d.nanos * 2 % 1'000'000'000)};
}

} // namespace

// Hands out the current delay and prepares the next one: with min 1s and max 5s the calls give 1,
// 2, 4, 5, 5 seconds until reset.
lib::Duration Backoff::next_delay() {
  const auto delay = current_;
  current_ = std::min(doubled(current_), max_);
  return delay;
}

double thread_uniform() {
  // Seeded once per thread, so threads never share generator state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

lib::Duration jittered(lib::Duration delay, double jitter, const UniformSource& uniform) {
  if (jitter == 0.0)
    return delay;
  // With jitter 0.2 and a draw of 0.5 the factor is 0.8 + 0.5 * 0.4 = 1.0, so a 2.5s delay stays
  // 2.5s.
  const double low = 1.0 - jitter, high = 1.0 + jitter;
  const double factor = low + uniform() * (high - low);
  const double seconds =
      (static_cast<double>(delay.seconds) + static_cast<double>(delay.nanos) / 1e9) * factor;
  // The constant is 2^64 as a double; the negated test also sends NaN to LARGEST.
  if (!(seconds < 18446744073709551616.0))
    return LARGEST;
  // Zero or negative results, possible when jitter exceeds 1, become a zero duration.
  if (!(seconds > 0.0))
    return lib::Duration{};
  const double whole = std::floor(seconds);
  auto nanos = static_cast<std::uint64_t>(std::llround((seconds - whole) * 1e9));
  auto secs = static_cast<std::uint64_t>(whole);
  // Rounding can yield a full second of nanos (a fraction of 0.9999999999 rounds to
  // 1,000,000,000), which is carried into the seconds and saturates at LARGEST.
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    if (secs == LARGEST.seconds)
      return LARGEST;
    ++secs;
  }
  return lib::Duration{secs, static_cast<std::uint32_t>(nanos)};
}

boost::asio::awaitable<bool> sleep_or_shutdown(lib::Duration delay,
                                               lib::WatchReceiver<bool>& shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(lib::saturating_add(std::chrono::steady_clock::now(), delay));
  // Index 0 is the timer, which means the pause ran out and the caller goes on; index 1 holds
  // changed()'s result, which reads false once the senders are gone.
  auto outcome = co_await (timer.async_wait(boost::asio::use_awaitable) || shutdown.changed());
  if (outcome.index() == 0)
    co_return false;
  // A change that still reads false (never made by start-up) only ends the pause early.
  if (!std::get<1>(outcome))
    co_return true;
  co_return shutdown.borrow();
}

} // namespace ostrel::supervisor
