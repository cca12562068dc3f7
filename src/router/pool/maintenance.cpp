// The periodic pass: expiry of stale statuses and the retention sweep.

#include "router/pool/free_memory.hpp"
#include "router/pool/node_pool.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <tuple>

namespace ostrel::router::pool {

namespace {

namespace asio = boost::asio;

// Elapsed time from `since` to `now` as a Duration; zero when `now` is earlier.
lib::Duration elapsed(Instant since, Instant now) {
  if (now <= since)
    return {0, 0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
  return {static_cast<std::uint64_t>(ns / 1'000'000'000),
          static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

int compare(const lib::Duration& a, const lib::Duration& b) {
  if (a.seconds != b.seconds)
    return a.seconds < b.seconds ? -1 : 1;
  if (a.nanos != b.nanos)
    return a.nanos < b.nanos ? -1 : 1;
  return 0;
}

std::chrono::steady_clock::duration period_of(const lib::Duration& d) {
  using Rep = std::chrono::steady_clock::duration::rep;
  constexpr auto max_seconds =
      static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 1'000'000'000 - 1);
  if (d.seconds >= max_seconds)
    return std::chrono::seconds(static_cast<Rep>(max_seconds));
  return std::chrono::seconds(static_cast<Rep>(d.seconds)) + std::chrono::nanoseconds(d.nanos);
}

std::chrono::steady_clock::time_point saturated_after(std::chrono::steady_clock::time_point t,
                                                      std::chrono::steady_clock::duration d) {
  if (t > std::chrono::steady_clock::time_point::max() - d)
    return std::chrono::steady_clock::time_point::max();
  return t + d;
}

// Timer wake-ups come a little after their time; only more than this counts as late.
constexpr auto late_firing = std::chrono::milliseconds(5);

} // namespace

std::chrono::steady_clock::time_point
next_maintenance_tick(std::chrono::steady_clock::time_point scheduled,
                      std::chrono::steady_clock::time_point fired_at,
                      std::chrono::steady_clock::duration period) {
  if (fired_at > saturated_after(scheduled, late_firing))
    return saturated_after(fired_at, period);
  return saturated_after(scheduled, period);
}

void expire_stale_statuses(std::vector<NodeEntry>& nodes, Instant now, const RouterConfig& config) {
  for (NodeEntry& node : nodes) {
    if (!node.control_connection_id || !node.last_status_at)
      continue;
    if (compare(elapsed(*node.last_status_at, now), config.max_status_age) > 0)
      mark_detached(config, node, now);
  }
}

void sweep_retention(std::vector<NodeEntry>& nodes, Instant now, const RouterConfig& config) {
  const auto removable = [&](const NodeEntry& node) {
    return !node.control_connection_id && node.in_flight == 0 && node.detached_since &&
           compare(elapsed(*node.detached_since, now), config.node_retention) >= 0;
  };
  for (NodeEntry& node : nodes)
    if (removable(node))
      disconnect_all_slots(node, "node retention expired");
  std::erase_if(nodes, removable);
}

void NodePool::run_maintenance_pass() {
  {
    std::lock_guard lock(mutex_);
    const Instant now = clock_();
    expire_stale_statuses(state_.nodes, now, config_);
    sweep_retention(state_.nodes, now, config_);
    state_.index = rebuild_node_index(state_.nodes);
    if (state_.nodes.empty())
      state_.cohort.reset();
  }
  notify_.notify_waiters();
}

namespace {

// Parameters, not lambda captures: they live in the coroutine frame.
asio::awaitable<void> maintenance_loop(std::shared_ptr<NodePool> pool,
                                       lib::WatchReceiver<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  const auto period = period_of(pool->config().status_check_interval);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto scheduled = std::chrono::steady_clock::now();
  std::uint64_t picks_at_release = 0;
  std::size_t slots_at_release = 0;
  for (;;) {
    timer.expires_at(scheduled);
    auto fired = co_await (timer.async_wait(asio::use_awaitable) || shutdown.changed());
    if (fired.index() == 1) {
      if (!std::get<1>(fired) || shutdown.borrow())
        co_return;
      continue;
    }
    scheduled = next_maintenance_tick(scheduled, std::chrono::steady_clock::now(), period);
    pool->run_maintenance_pass();
    // Returning memory in the middle of traffic only makes the next transfers fault it back.
    // After traffic, or after slots came or went (opening thousands of slots frees what
    // their set-up used), it goes back.
    const auto [picks, slots, busy] = pool->with_state([](const PoolState& state) {
      bool leased = false;
      std::size_t open = 0;
      for (const NodeEntry& node : state.nodes) {
        leased = leased || node.in_flight > 0;
        open += node.slots.size();
      }
      return std::tuple{state.pick_counter, open, leased};
    });
    if (!busy && (picks != picks_at_release || slots != slots_at_release)) {
      picks_at_release = picks;
      slots_at_release = slots;
      release_free_memory();
    }
  }
}

} // namespace

asio::awaitable<void> NodePool::run_maintenance(lib::WatchReceiver<bool> shutdown) {
  // The race between the timer and the flag needs a strand of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, maintenance_loop(shared_from_this(), std::move(shutdown)),
                          asio::use_awaitable);
}

} // namespace ostrel::router::pool
