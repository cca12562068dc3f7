#pragma once
// Host name lookups that a caller can stop waiting for. The system resolver cannot be
// interrupted, so each lookup runs on a thread of its own; a wait that ends first (its
// deadline, or the caller's cancellation) abandons the lookup, whose result is dropped when
// it comes. Waits for the same name and port share the lookup that is still running, so a
// resolver that hangs costs one thread per name, not one per attempt.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::lib {

struct LookupResult {
  // The resolver's error, as the Asio resolver reports it; asio::error::timed_out when the
  // deadline passed first, operation_aborted when the wait was cancelled.
  boost::system::error_code error;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

boost::asio::awaitable<LookupResult> lookup_host(
    std::string host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

} // namespace ostrel::lib
