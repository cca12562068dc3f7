#pragma once
// The per-request record of POST /execute. The handler, the request-body task and the
// response stream share it through shared_ptr; whichever lets go last logs the one
// "request_finished" event of the request (in the destructor).

#include "proto/request_id.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::router::http {

using Instant = std::chrono::steady_clock::time_point;

// The fixed outcome texts a trace records.
namespace finish {
inline constexpr std::string_view client_disconnected = "client_disconnected";
inline constexpr std::string_view request_rejected = "request_rejected";
inline constexpr std::string_view queue_full = "queue_full";
inline constexpr std::string_view queue_timeout = "queue_timeout";
inline constexpr std::string_view tunnel_disconnected = "tunnel_disconnected";
inline constexpr std::string_view invalid_response = "invalid_response";
inline constexpr std::string_view completed = "completed";
} // namespace finish

class RequestTrace {
public:
  // A fresh trace with a random version-4 request identifier.
  static std::shared_ptr<RequestTrace> create();
  explicit RequestTrace(std::string_view request_id);
  ~RequestTrace();
  RequestTrace(const RequestTrace&) = delete;
  RequestTrace& operator=(const RequestTrace&) = delete;

  std::string_view request_id() const { return request_id_.view(); }

  // The fields behind the trace mutex; each call holds it only for its own writes.
  void start_queue_wait(Instant now);
  void end_queue_wait(Instant now);
  void set_node(std::string node);
  void set_http_status(std::uint16_t status);
  void set_finish_reason(std::string_view reason); // one of `finish::`
  void set_outcome(std::uint16_t status, std::string_view reason);

  void add_request_bytes(std::uint64_t n) {
    request_bytes_.fetch_add(n, std::memory_order_relaxed);
  }
  void add_response_bytes(std::uint64_t n) {
    response_bytes_.fetch_add(n, std::memory_order_relaxed);
  }

  struct Snapshot {
    std::string node;
    std::uint16_t http_status = 0;
    std::uint64_t queue_wait_ms = 0;
    std::uint64_t request_bytes = 0;
    std::uint64_t response_bytes = 0;
    std::string_view finish_reason;
  };
  Snapshot snapshot(Instant now) const;

private:
  struct State {
    std::optional<Instant> queue_start;
    std::string_view finish_reason = finish::client_disconnected;
    std::uint64_t queue_wait_ms = 0;
    std::optional<std::string> node;
    std::uint16_t http_status = 0;
  };

  Snapshot snapshot_locked(Instant now) const;

  const proto::RequestId request_id_; // inline: no allocation of its own
  const Instant started_;
  std::atomic<std::uint64_t> request_bytes_{0};
  std::atomic<std::uint64_t> response_bytes_{0};
  mutable std::mutex mutex_;
  State state_;
};

// Whole milliseconds of a non-negative span (fractions dropped); 0 for a negative one.
std::uint64_t whole_millis(Instant from, Instant to);

} // namespace ostrel::router::http
