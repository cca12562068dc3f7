#pragma once
// The adapter's two roles on the router's gateway: a node that reports healthy on
// ConnectSupervisor, and an application server whose ConnectSlot streams echo every request
// body back. Both redial until the process ends, so the adapter may start before the router.

#include "lib/h2/client_connection.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::bench {

struct Options {
  h2::ClientEndpoint endpoint;
  std::string authority; // host:port as the router is addressed
  std::string node_id = "bench-node";
  std::size_t slots = 128;
  std::optional<std::string> token;
};

// Counters shared by every task of the process.
struct Shared {
  std::string instance_id; // the server instance the slots and the status name
  std::atomic<std::size_t> ready_slots{0};
  std::atomic<std::size_t> refused_slots{0};
  std::atomic<std::uint64_t> requests{0};
};

// The control stream: a healthy status at once and then every second.
boost::asio::awaitable<void> run_supervisor(const Options& options, Shared& shared);

// One HTTP/2 connection carrying the slots numbered [first, last).
boost::asio::awaitable<void> run_connection(const Options& options, Shared& shared,
                                            std::size_t first, std::size_t last);

} // namespace ostrel::bench
