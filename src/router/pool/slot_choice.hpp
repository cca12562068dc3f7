#pragma once
// Which node takes the next request: the eligible nodes, and the power-of-two choice
// between two of them by load per worker.

#include "router/pool/node_pool.hpp"

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ostrel::router::pool {

// Positions, in table order, of the nodes that may take a request at `now`: Healthy, with
// a control stream, not cooling down (a cool-down ending exactly at `now` is over) and
// with an idle slot. Held inline for the usual few nodes: asked once per request.
using EligibleNodes = boost::container::small_vector<std::size_t, 16>;
EligibleNodes eligible_nodes(const std::vector<NodeEntry>& nodes, Instant now);

// A uniform draw from [0, n) out of one 64-bit random value (n > 0).
std::size_t uniform_index(std::uint64_t random, std::size_t n);

// One of `candidates` (not empty). A single candidate is returned without a draw.
// Otherwise two distinct candidates A (first draw) and B are compared by
// max(busy_workers, in_flight) / max(worker_count, 1) with exact 128-bit products; the
// lower load wins, and on a tie the one picked less recently (smaller last_pick; A when
// equal).
std::size_t choose_power_of_two(const std::vector<NodeEntry>& nodes,
                                std::span<const std::size_t> candidates,
                                const std::function<std::uint64_t()>& random);

} // namespace ostrel::router::pool
