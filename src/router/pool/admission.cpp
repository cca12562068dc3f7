// Slot leases: one attempt, the bounded wait for a slot, and the cool-down after a 503.

#include "lib/duration.hpp"
#include "router/pool/node_pool.hpp"
#include "router/pool/slot_choice.hpp"
#include "router/pool/slot_guard.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

namespace ostrel::router::pool {

using namespace boost::asio::experimental::awaitable_operators;

std::optional<SlotGuard> NodePool::acquire_slot(std::optional<std::string_view> preferred_node,
                                                std::string_view request_id) {
  std::optional<SlotGuard> lease;
  std::lock_guard lock(mutex_);
  const Instant at = now();
  const auto candidates = eligible_nodes(state_.nodes, at);
  if (candidates.empty())
    return lease;
  std::optional<std::size_t> chosen;
  if (preferred_node) {
    for (std::size_t position : candidates)
      if (state_.nodes[position].node_id == *preferred_node) {
        chosen = position;
        break;
      }
  }
  if (!chosen)
    chosen = choose_power_of_two(state_.nodes, candidates, random_);
  ++state_.pick_counter;

  NodeEntry& node = state_.nodes[*chosen];
  std::string slot_id = std::move(node.idle_slots.front());
  node.idle_slots.pop_front();
  auto it = node.slots.find(slot_id);
  if (it == node.slots.end())
    return lease;
  // Built before the counters move, so that a failed allocation leaves them untouched.
  lease.emplace(shared_from_this(), it->second, node.node_id, proto::RequestId(request_id));
  if (node.in_flight != std::numeric_limits<std::uint64_t>::max())
    ++node.in_flight;
  node.last_pick = state_.pick_counter;
  return lease;
}

boost::asio::awaitable<std::variant<SlotGuard, AdmissionError>>
NodePool::wait_for_slot(std::optional<std::string> preferred_node, std::string request_id) {
  using Result = std::variant<SlotGuard, AdmissionError>;
  auto self = shared_from_this();
  auto executor = co_await boost::asio::this_coro::executor;
  auto attempt = [&]() -> std::optional<SlotGuard> {
    auto lease = acquire_slot(preferred_node, request_id);
    if (lease)
      lease->bind_executor(executor);
    return lease;
  };

  if (auto lease = attempt())
    co_return Result(std::move(*lease));
  auto permit = queue_->try_acquire();
  if (!permit)
    co_return Result(AdmissionError::QueueFull);

  // The wait runs on the real clock; a sum beyond its range waits forever.
  boost::asio::steady_timer deadline(executor);
  deadline.expires_at(
      lib::saturating_add(std::chrono::steady_clock::now(), config_.queue_wait_timeout));
  for (;;) {
    // Registered before the attempt, so that a wake-up between the two is not lost.
    auto waiter = notify_.waiter();
    if (auto lease = attempt())
      co_return Result(std::move(*lease));
    // A wake-up that has already come wins over a passed deadline: it is the first branch,
    // and a wait that is already woken completes before the timer's handler can run.
    auto woken = co_await (waiter.wait() || deadline.async_wait(boost::asio::use_awaitable));
    if (woken.index() == 1)
      co_return Result(AdmissionError::QueueTimeout);
  }
}

void NodePool::cool_down(std::string_view node_id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = state_.index.find(std::string(node_id)); it != state_.index.end())
      state_.nodes[it->second].not_before =
          lib::saturating_add(now(), config_.status_check_interval);
  }
  notify_.notify_waiters();
}

} // namespace ostrel::router::pool
