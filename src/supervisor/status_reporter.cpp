/*
 * Builds the status snapshot sent to the router and runs the loop that keeps the outbound control
 * stream alive. Each pass races one control attempt against the shutdown watcher. If the attempt
 * ends first, the loop logs its error, takes the next delay from a Backoff that lives across all
 * attempts and is handed to each of them, and then sleeps. The sleep can itself be cut short by
 * shutdown. Snapshots combine the stored record with the handle's identity and a health age
 * computed at read time.
 */
#include "supervisor/status_reporter.hpp"

#include "lib/log.hpp"
#include "supervisor/backoff.hpp"
#include "supervisor/control_stream.hpp"
#include "supervisor/log_target.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fmt/format.h>
#include <limits>

namespace asio = boost::asio;

namespace ostrel::supervisor {
namespace {

double as_seconds(lib::Duration d) {
  return static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9;
}

// Wraps changed() in a coroutine of its own so it can be an operand of the || race; its
// completion, whatever value it carries, decides the race.
asio::awaitable<bool> flag_changed(lib::WatchReceiver<bool>& shutdown) {
  co_return co_await shutdown.changed();
}

} // namespace

proto::SupervisorStatus status_snapshot(const SupervisorState& state) {
  const StatusRecord record = state.read_status();
  proto::SupervisorStatus status = record.status;
  status.node_id = state.node_id();
  status.supervisor_instance_id = state.supervisor_instance_id();
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  // No successful probe yet, so the age is reported as the largest uint64 instead of a real
  // duration.
  if (!record.last_success_at) {
    status.health_age_millis = largest;
  } else {
    const auto elapsed = std::chrono::steady_clock::now() - *record.last_success_at;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // A negative count is clamped to zero before the conversion to unsigned.
    status.health_age_millis = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
  }
  return status;
}

asio::awaitable<void> run_status_reporter(SupervisorState state, RouterLinkConfig config,
                                          lib::WatchReceiver<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  config.validate();
  const ChannelEndpoint channel = make_channel_endpoint(config);
  // One Backoff is shared by all attempts, so the delays it produces carry over from one
  // disconnection to the next.
  Backoff backoff(config.reconnect_min_delay, config.reconnect_max_delay);
  for (;;) {
    if (shutdown.borrow())
      co_return;
    auto ended = co_await (run_control_attempt(channel, state, config.router_endpoint,
                                               config.node_token, config.heartbeat, backoff) ||
                           flag_changed(shutdown));
    // Index 1 means the watcher finished first, which ends the task even when the flag is still
    // false, for instance when its sender is gone. The second check catches a flag that turned
    // true while the attempt was failing.
    if (ended.index() == 1 || shutdown.borrow())
      co_return;
    const lib::Duration delay = backoff.next_delay();
    OSTREL_WARN(LOG_TARGET, "outbound supervisor control stream disconnected",
                log::text("node", state.node_id()), log::display("error", std::get<0>(ended)),
                log::display("delay_seconds", fmt::format("{}", as_seconds(delay))));
    // The backoff sleep is raced against shutdown too, so a stop during a long delay returns at
    // once instead of waiting out the delay.
    const bool stopping = co_await sleep_or_shutdown(delay, shutdown);
    if (stopping)
      co_return;
  }
}

} // namespace ostrel::supervisor
