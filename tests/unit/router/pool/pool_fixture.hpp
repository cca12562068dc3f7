/*
 * Shared helpers for pool tests: builders for a healthy and an unhealthy supervisor status, a
 * config builder for the two thresholds, and PoolFixture. The fixture creates a NodePool whose
 * clock callable reads an Instant shared with the test, so advance moves the time the pool sees.
 * Its readers go through with_state and return copies, so a test never holds references into the
 * pool's state.
 */
#pragma once
// A pool on a hand-driven clock, and status builders.

#include "pool_error_printer.hpp"
#include "router/pool/node_pool.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace ostrel::router::pool::test {

// The instance ids are fixed, so repeated calls never look like an instance change; only the app
// version varies with `version`.
inline proto::SupervisorStatus healthy(std::string node_id, std::string version = "v1") {
  proto::SupervisorStatus status;
  status.node_id = std::move(node_id);
  status.server_healthy = true;
  status.supervisor_instance_id = "supervisor-1";
  status.server_instance_id = "server-1";
  status.worker_count = 4;
  status.busy_workers = 1;
  status.target = {{"image", "app:1"}};
  status.versions = {{"app", std::move(version)}};
  status.health_age_millis = 10;
  return status;
}

// Only the node id, supervisor instance and an error text are set; the server fields keep their
// defaults.
inline proto::SupervisorStatus unhealthy(std::string node_id) {
  proto::SupervisorStatus status;
  status.node_id = std::move(node_id);
  status.supervisor_instance_id = "supervisor-1";
  status.last_error = "probe failed";
  return status;
}

inline RouterConfig config_with(std::uint32_t unhealthy_threshold,
                                std::uint32_t recovery_threshold) {
  RouterConfig config;
  config.unhealthy_threshold = unhealthy_threshold;
  config.recovery_threshold = recovery_threshold;
  return config;
}

struct PoolFixture {
  // The pool's clock lambda captures the shared pointer itself, and the second callable always
  // yields 0.
  explicit PoolFixture(RouterConfig config = {})
      : clock(std::make_shared<Instant>(Instant{} + std::chrono::hours(1000))),
        pool(NodePool::create(std::move(config),
                              {[c = clock] { return *c; }, [] { return std::uint64_t{0}; }})) {}

  void advance(std::chrono::nanoseconds by) { *clock += by; }

  // A copy of the node, taken under the lock.
  NodeEntry node(const std::string& id) {
    // Both at() lookups require the node to exist; tests call this only for ids they created.
    return pool->with_state([&](PoolState& state) { return state.nodes.at(state.index.at(id)); });
  }
  bool has_node(const std::string& id) {
    return pool->with_state([&](PoolState& state) { return state.index.contains(id); });
  }
  std::size_t node_count() {
    return pool->with_state([](PoolState& state) { return state.nodes.size(); });
  }

  // Applies a status as the first one of connection `connection`.
  bool accept(proto::SupervisorStatus status, const std::string& connection = "conn-1") {
    // Success is the string alternative of record_status; any PoolError gives false. std::nullopt
    // is passed where the refused call in the maintenance test gives a node id.
    return std::holds_alternative<std::string>(
        pool->record_status(std::move(status), connection, std::nullopt));
  }

  std::shared_ptr<Instant> clock;
  std::shared_ptr<NodePool> pool;
};

} // namespace ostrel::router::pool::test
