/*
 * Builds the pool and reports on it. create validates the settings before the constructor runs, so
 * no pool exists with broken settings, and the constructor fills in steady_clock::now and a
 * per-thread generator when Options leaves them empty. ensure_node and rebuild_node_index keep
 * PoolState::index in step with the nodes vector: an append adds one entry, while any removal
 * needs a full rebuild because later positions shift. health_figures walks the whole table once
 * under the lock.
 */
#include "router/pool/node_pool.hpp"

#include "lib/clock.hpp"
#include "lib/error.hpp"
#include "lib/saturating.hpp"
#include "lib/uuid.hpp"

#include <limits>
#include <random>

namespace ostrel::router::pool {

namespace {

bool is_zero(const lib::Duration& d) {
  return d.seconds == 0 && d.nanos == 0;
}

bool greater(const lib::Duration& a, const lib::Duration& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanos > b.nanos;
}

std::uint64_t thread_random() {
  // Each thread seeds its own generator once, so callers on different threads never share
  // generator state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

} // namespace

void RouterConfig::validate() const {
  if (is_zero(status_check_interval) || is_zero(max_status_age))
    throw lib::Error("status intervals must be positive");
  if (unhealthy_threshold == 0 || recovery_threshold == 0)
    throw lib::Error("health thresholds must be positive");
  // The comparison is strict, so equal values are refused: a node_retention of 5s with a
  // max_status_age of 5s fails.
  if (!greater(node_retention, max_status_age))
    throw lib::Error("node retention must exceed maximum status age");
  if (max_request_bytes == 0)
    throw lib::Error("max request bytes must be positive");
  if (node_token && node_token->empty())
    throw lib::Error("node token cannot be empty");
  // The message spells out MAX_QUEUED_REQUESTS_LIMIT, which is (1 << 61) - 1, so the two must
  // change together.
  if (max_queued_requests > MAX_QUEUED_REQUESTS_LIMIT)
    throw lib::Error("max queued requests must not exceed 2305843009213693951");
}

std::string_view to_string(NodeState state) {
  switch (state) {
  case NodeState::New:
    return "new";
  case NodeState::Healthy:
    return "healthy";
  case NodeState::Recovering:
    return "recovering";
  case NodeState::Mismatched:
    return "mismatched";
  case NodeState::Unhealthy:
    return "unhealthy";
  }
  // Reached only for a value outside the enumerators, such as a byte cast to NodeState.
  return "unknown";
}

std::uint64_t max_status_age_millis(const RouterConfig& config) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t seconds = config.max_status_age.seconds;
  // Nanoseconds are truncated to whole milliseconds: {5, 999'999'999} gives 5999.
  const std::uint64_t sub = config.max_status_age.nanos / 1'000'000;
  // Rearranged so that seconds * 1000 + sub cannot wrap; past that bound the result saturates at
  // max.
  if (seconds > (max - sub) / 1000)
    return max;
  return seconds * 1000 + sub;
}

std::size_t ensure_node(PoolState& state, std::string_view node_id, Instant now) {
  std::string key(node_id);
  if (auto it = state.index.find(key); it != state.index.end())
    return it->second;
  // The position is read before emplace_back, so it equals the new node's index.
  const std::size_t position = state.nodes.size();
  NodeEntry& node = state.nodes.emplace_back();
  node.node_id = key;
  // A node that never attaches is still counted as detached, so the retention sweep can remove it.
  node.detached_since = now;
  state.index.emplace(std::move(key), position);
  return position;
}

std::unordered_map<std::string, std::size_t>
rebuild_node_index(const std::vector<NodeEntry>& nodes) {
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    index.emplace(nodes[i].node_id, i);
  return index;
}

std::shared_ptr<NodePool> NodePool::create(RouterConfig config, Options options) {
  config.validate();
  return std::make_shared<NodePool>(Passkey{}, std::move(config), std::move(options));
}

NodePool::NodePool(Passkey, RouterConfig config, Options options)
    : instance_id_(lib::new_uuid_v4()),
      started_at_(lib::format_rfc3339_micros(std::chrono::system_clock::now())),
      config_(std::move(config)), queue_(lib::Semaphore::create(config_.max_queued_requests)),
      clock_(options.clock ? std::move(options.clock) : ClockFn{&std::chrono::steady_clock::now}),
      random_(options.random ? std::move(options.random) : RandomFn{&thread_random}) {}

HealthFigures NodePool::health_figures() {
  HealthFigures figures;
  std::lock_guard lock(mutex_);
  // A single instant is used for every cool-down, so one node cannot be judged against two
  // different times.
  const Instant at = now();
  for (const auto& node : state_.nodes) {
    const bool healthy = node.state == NodeState::Healthy;
    if (healthy && !node.slots.empty())
      figures.ok = true;
    // Capacity counts only the slots that slot choice could lease: on a healthy, attached node
    // whose cool-down is over. The ok flag needs just a healthy node with any slot.
    if (healthy && node.control_connection_id && (!node.not_before || *node.not_before <= at))
      figures.request_capacity =
          lib::saturating_add<std::uint64_t>(figures.request_capacity, node.slots.size());
    figures.requests_in_progress =
        lib::saturating_add(figures.requests_in_progress, node.in_flight);
  }
  // Waiting requests are the permits in use. The saturating subtraction yields 0 rather than
  // wrapping if more permits are available than configured.
  figures.requests_waiting = lib::saturating_sub(config_.max_queued_requests, queue_->available());
  if (state_.cohort) {
    figures.target = state_.cohort->target;
    figures.versions = state_.cohort->versions;
  }
  return figures;
}

} // namespace ostrel::router::pool
