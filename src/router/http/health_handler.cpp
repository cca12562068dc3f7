#include "router/http/health_handler.hpp"

#include <limits>

namespace ostrel::router::http {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

} // namespace

HealthSnapshot take_health_snapshot(pool::NodePool& pool) {
  HealthSnapshot snapshot;
  pool.with_state([&](pool::PoolState& state) {
    const auto now = pool.now();
    for (const auto& node : state.nodes) {
      const bool healthy = node.state == pool::NodeState::Healthy;
      if (healthy && !node.slots.empty())
        snapshot.ok = true;
      if (healthy && node.control_connection_id && (!node.not_before || *node.not_before <= now)) {
        snapshot.request_capacity = saturating_add(snapshot.request_capacity, node.slots.size());
      }
      snapshot.requests_in_progress = saturating_add(snapshot.requests_in_progress, node.in_flight);
    }
    const auto& queue = *pool.queue();
    const auto free = queue.available();
    const auto capacity = pool.config().max_queued_requests;
    snapshot.requests_waiting = free < capacity ? capacity - free : 0;
    if (state.cohort) {
      snapshot.target = state.cohort->target;
      snapshot.versions = state.cohort->versions;
    }
  });
  snapshot.instance_id = pool.instance_id();
  snapshot.started_at = pool.started_at();
  return snapshot;
}

boost::asio::awaitable<void> health_handler(std::shared_ptr<pool::NodePool> pool,
                                            ostrel::http::Request&,
                                            ostrel::http::Response& response) {
  const HealthSnapshot snapshot = take_health_snapshot(*pool);
  pool.reset();
  std::string body = health_document(snapshot);
  ostrel::http::Headers headers{{"content-type", "application/json"},
                                {"content-length", std::to_string(body.size())}};
  if (!co_await response.write_head(snapshot.ok ? 200 : 503, std::move(headers)))
    co_return;
  if (!co_await response.write_body(std::move(body)))
    co_return;
  co_await response.finish();
}

} // namespace ostrel::router::http
