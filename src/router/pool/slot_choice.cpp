/*
 * Chooses the node for a request. eligible_nodes filters the table at one instant.
 * choose_power_of_two then draws two distinct candidates and keeps the one with the lower load per
 * worker, falling back to the one picked less recently.
 */
#include "router/pool/slot_choice.hpp"

#include <algorithm>

namespace ostrel::router::pool {

EligibleNodes eligible_nodes(const std::vector<NodeEntry>& nodes, Instant now) {
  EligibleNodes eligible;
  for (std::size_t position = 0; position < nodes.size(); ++position) {
    const auto& node = nodes[position];
    if (node.state == NodeState::Healthy && node.control_connection_id &&
        (!node.not_before || *node.not_before <= now) && !node.idle_slots.empty())
      eligible.push_back(position);
  }
  return eligible;
}

std::size_t uniform_index(std::uint64_t random, std::size_t n) {
  // Multiply-shift keeps the high 64 bits of random * n, which are always below n: random = 2^63
  // with n = 3 gives 1.
  return static_cast<std::size_t>((static_cast<unsigned __int128>(random) * n) >> 64);
}

std::size_t choose_power_of_two(const std::vector<NodeEntry>& nodes,
                                std::span<const std::size_t> candidates,
                                const std::function<std::uint64_t()>& random) {
  const std::size_t n = candidates.size();
  if (n == 1)
    return candidates[0];
  const std::size_t i = uniform_index(random(), n);
  const std::size_t j = uniform_index(random(), n - 1);
  // j ranges over n - 1 values and is offset by one, so k never equals i: n = 3, i = 2, j = 0
  // gives k = 0.
  const std::size_t k = (i + j + 1) % n;
  const NodeEntry& a = nodes[candidates[i]];
  const NodeEntry& b = nodes[candidates[k]];

  using u128 = unsigned __int128;
  const u128 load_a = std::max(a.busy_workers, a.in_flight);
  const u128 load_b = std::max(b.busy_workers, b.in_flight);
  const u128 capacity_a = std::max<std::uint64_t>(a.worker_count, 1);
  const u128 capacity_b = std::max<std::uint64_t>(b.worker_count, 1);
  // Cross-multiplication compares load_a/capacity_a with load_b/capacity_b without division.
  // Example: a with load 2 on 4 workers against b with load 1 on 1 worker gives b_side 4 and
  // a_side 2, so a wins.
  const u128 b_side = load_b * capacity_a;
  const u128 a_side = load_a * capacity_b;
  if (b_side != a_side)
    return b_side < a_side ? candidates[k] : candidates[i];
  return a.last_pick > b.last_pick ? candidates[k] : candidates[i];
}

} // namespace ostrel::router::pool
