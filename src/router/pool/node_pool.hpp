#pragma once
// The router's node pool: validated settings, the node table with each node's health state
// and data slots, the cohort reference, and the wake-ups of requests that wait for a slot.
//
// Locking: all of PoolState sits behind one std::mutex. It is held only inside plain
// functions that cannot suspend (never across a co_await); the pool's INFO events are
// emitted while it is held, and wake-ups of waiting requests are issued after it is
// released. Every function below documented "under the lock" expects the caller to hold it.

#include "lib/async/notify.hpp"
#include "lib/async/semaphore.hpp"
#include "lib/async/watch.hpp"
#include "lib/duration.hpp"
#include "proto/messages.hpp"
#include "router/pool/health_figures.hpp"
#include "router/pool/pool_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::router::pool {

class DataSlot;                         // data_slot.hpp
class SlotGuard;                        // slot_guard.hpp
using SlotConnectionId = std::uint64_t; // data_slot.hpp

using Instant = std::chrono::steady_clock::time_point;

// The pool settings, fixed after start-up.
struct RouterConfig {
  std::optional<std::string> node_token;
  lib::Duration status_check_interval{1, 0};
  lib::Duration max_status_age{5, 0};
  lib::Duration node_retention{600, 0};
  lib::Duration queue_wait_timeout{1800, 0};
  std::uint64_t max_queued_requests = 1024;
  std::uint64_t max_request_bytes = 268'435'456;
  std::uint32_t unhealthy_threshold = 3;
  std::uint32_t recovery_threshold = 2;

  // Throws lib::Error with a fixed sentence naming the first broken rule.
  void validate() const;
};

// The largest permit count of the queue semaphore.
inline constexpr std::uint64_t MAX_QUEUED_REQUESTS_LIMIT = (std::uint64_t{1} << 61) - 1;

enum class NodeState : std::uint8_t {
  New = 0,
  Healthy = 1,
  Recovering = 2,
  Mismatched = 3,
  Unhealthy = 4,
};

std::string_view to_string(NodeState state);

// The (target, versions) maps every healthy node is compared with.
struct CohortReference {
  proto::StringMap target;
  proto::StringMap versions;
};

// One node as the router knows it. A new entry holds the values given here, with
// `detached_since` set to its creation instant by ensure_node.
struct NodeEntry {
  std::string node_id;
  std::string supervisor_instance_id;
  std::string server_instance_id;
  // Counts the changes of server_instance_id: a slot keeps the count it registered under,
  // not the identifier.
  std::uint32_t server_generation = 0;
  std::deque<std::string> idle_slots;
  std::optional<std::string> control_connection_id;
  std::optional<Instant> last_status_at;
  std::optional<Instant> detached_since;
  std::optional<Instant> not_before;
  std::unordered_map<std::string, std::shared_ptr<DataSlot>> slots;
  std::uint64_t worker_count = 0;
  std::uint64_t busy_workers = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t last_pick = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t consecutive_successes = 0;
  NodeState state = NodeState::New;
};

// The data behind the pool lock.
struct PoolState {
  std::vector<NodeEntry> nodes;
  std::unordered_map<std::string, std::size_t> index;
  std::optional<CohortReference> cohort;
  std::uint64_t pick_counter = 0;
};

// Why admission gave up (the HTTP front maps it to its error answer).
enum class AdmissionError : std::uint8_t { QueueFull, QueueTimeout };

// Under the lock. The node's position, appending a New node (detached since `now`) when the
// identifier is unknown. The caller has already checked the identifier.
std::size_t ensure_node(PoolState& state, std::string_view node_id, Instant now);

// Under the lock. A fresh index for the table, in table order.
std::unordered_map<std::string, std::size_t>
rebuild_node_index(const std::vector<NodeEntry>& nodes);

// Under the lock. Applies an accepted healthy status to nodes[position]; may set the cohort
// reference.
void apply_success(const RouterConfig& config, PoolState& state, std::size_t position,
                   const proto::SupervisorStatus& status);

// Under the lock. Applies an accepted unhealthy status.
void apply_failure(const RouterConfig& config, NodeEntry& node);

// Under the lock. Drops the node's control link as a detach or an expiry does.
void mark_detached(const RouterConfig& config, NodeEntry& node, Instant now);

// Under the lock. Closes every data slot of the node with `reason` (close reason set, an
// UNAVAILABLE status offered on its outbound channel without waiting) and empties `slots`
// and `idle_slots`. `in_flight` is left alone.
void disconnect_all_slots(NodeEntry& node, std::string_view reason);

// Under the lock. Expires every attached node whose last status is older than
// max_status_age at `now`.
void expire_stale_statuses(std::vector<NodeEntry>& nodes, Instant now, const RouterConfig& config);

// Under the lock. Removes detached, idle nodes past node_retention (their slots closed with
// "node retention expired"); the others keep their order.
void sweep_retention(std::vector<NodeEntry>& nodes, Instant now, const RouterConfig& config);

// When the maintenance timer fires next, after a firing `scheduled` for that happened at
// `fired_at`: one period on when it was on time; one full period after `fired_at` when it
// was late, so that missed firings are never caught up.
std::chrono::steady_clock::time_point
next_maintenance_tick(std::chrono::steady_clock::time_point scheduled,
                      std::chrono::steady_clock::time_point fired_at,
                      std::chrono::steady_clock::duration period);

// max_status_age in whole milliseconds, saturating.
std::uint64_t max_status_age_millis(const RouterConfig& config);

class NodePool : public std::enable_shared_from_this<NodePool> {
public:
  using ClockFn = std::function<Instant()>;
  using RandomFn = std::function<std::uint64_t()>;

  // Time and randomness are injectable so that states, expiry and choice can be tested
  // without sleeping. Empty functions mean steady_clock::now and a per-thread generator.
  struct Options {
    ClockFn clock;
    RandomFn random;
  };

  // Validates the settings (throws lib::Error) and builds the one pool of the process.
  static std::shared_ptr<NodePool> create(RouterConfig config, Options options = {});

  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  const std::string& instance_id() const { return instance_id_; }
  const std::string& started_at() const { return started_at_; }
  const RouterConfig& config() const { return config_; }
  const std::shared_ptr<lib::Semaphore>& queue() const { return queue_; }
  lib::Notify& notify() { return notify_; }

  Instant now() const { return clock_(); }
  std::uint64_t random() const { return random_(); }

  // Runs `f(PoolState&)` with the pool lock held; `f` must not suspend or take the lock.
  template <class F> decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }

  // --- supervisor control streams ---

  // Checks one status and applies it to its node. `expected_node_id` is absent for the first
  // status of a stream and the stream's node identifier afterwards. Returns the node
  // identifier, or the refusal (nothing changed, nobody woken).
  std::variant<std::string, PoolError>
  record_status(proto::SupervisorStatus status, std::string_view connection_id,
                std::optional<std::string_view> expected_node_id);

  // Drops the node's control link if `connection_id` still owns it, then wakes all waits.
  void detach_supervisor(std::string_view node_id, std::string_view connection_id);

  // --- maintenance ---

  // The periodic task: a pass at once and then every status_check_interval (late ticks
  // delayed, not caught up), until `shutdown` turns true or its sender is gone.
  boost::asio::awaitable<void> run_maintenance(lib::WatchReceiver<bool> shutdown);

  // One pass: expiry, retention sweep, index rebuild, cohort cleared when the table is
  // empty; then wakes all waits.
  void run_maintenance_pass();

  // --- data slots and leases ---

  // Adds a new slot of the Ostrel Server instance `server_instance_id` to its node (created
  // when unknown); wakes all waits. Returns the refusal, if any (nothing changed, nobody
  // woken).
  std::optional<PoolError> register_slot(std::shared_ptr<DataSlot> slot,
                                         std::string_view server_instance_id);

  // Removes the slot if `connection_id` still owns `slot_id`, sets its close reason and
  // wakes all waits.
  void remove_slot(std::string_view node_id, std::string_view slot_id,
                   SlotConnectionId connection_id, std::string_view reason);

  // The clean end of a lease: in_flight lowered, the slot queued again when still valid,
  // one wait woken.
  void release_slot(const SlotGuard& lease);

  // One attempt to lease an idle slot, preferring `preferred_node` when it is eligible.
  std::optional<SlotGuard> acquire_slot(std::optional<std::string_view> preferred_node,
                                        std::string_view request_id);

  // Admission: an attempt, then a queue permit and attempts at each wake-up until
  // queue_wait_timeout.
  boost::asio::awaitable<std::variant<SlotGuard, AdmissionError>>
  wait_for_slot(std::optional<std::string> preferred_node, std::string request_id);

  // Keeps the node out of slot choice for status_check_interval; wakes all waits.
  void cool_down(std::string_view node_id);

  // --- reports ---

  // The figures of GET /health: one walk of the table under the lock, cool-downs compared
  // with one instant.
  HealthFigures health_figures();

private:
  struct Passkey {};

public:
  NodePool(Passkey, RouterConfig config, Options options);

private:
  std::string instance_id_;
  std::string started_at_;
  RouterConfig config_;
  std::shared_ptr<lib::Semaphore> queue_;
  ClockFn clock_;
  RandomFn random_;
  lib::Notify notify_;

  std::mutex mutex_;
  PoolState state_;
};

// Success, or InvalidNodeId with the identifier rule's text; a peer's over-long identifier
// is echoed cut to 64 bytes (never inside a UTF-8 sequence), then "…".
std::optional<PoolError> check_node_id(std::string_view node_id);

} // namespace ostrel::router::pool
