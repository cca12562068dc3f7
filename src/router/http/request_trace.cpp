/*
 * Keeps the per-request record of POST /execute: a random request id, a start time, byte counters
 * updated without a lock, and the remaining fields behind one mutex. Setters record the queue
 * wait, node, status and finish reason as the request advances, snapshot reads them together, and
 * the destructor logs them as a single "request_finished" line.
 */
#include "router/http/request_trace.hpp"

#include "lib/log.hpp"
#include "lib/spare_blocks.hpp"
#include "lib/uuid.hpp"

namespace ostrel::router::http {

namespace {

constexpr std::string_view target = "ostrel::router::http";

} // namespace

std::uint64_t whole_millis(Instant from, Instant to) {
  // A span that ends before it starts gives 0 rather than a wrapped unsigned value; duration_cast
  // truncates, so 1.9 ms reads as 1.
  if (to <= from)
    return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::shared_ptr<RequestTrace> RequestTrace::create() {
  char id[lib::UUID_TEXT_SIZE];
  lib::write_uuid_v4(id);
  // The trace and its shared count in one block that the thread keeps for the next request.
  return std::allocate_shared<RequestTrace>(lib::SpareAllocator<RequestTrace>(),
                                            std::string_view(id, sizeof(id)));
}

RequestTrace::RequestTrace(std::string_view request_id)
    : request_id_(request_id), started_(std::chrono::steady_clock::now()) {}

RequestTrace::~RequestTrace() {
  // With the line filtered out there is nothing to gather.
  if (!log::enabled(log::Level::Info, target))
    return;
  std::lock_guard lock(mutex_);
  // One reading of the clock serves both a still-open queue wait and the total duration, so the
  // two figures agree.
  const auto now = std::chrono::steady_clock::now();
  const Snapshot s = snapshot_locked(now);
  OSTREL_INFO(target, "request_finished", log::text("request_id", request_id_.view()),
              log::text("node", s.node), log::num("http_status", unsigned{s.http_status}),
              log::num("queue_wait_ms", s.queue_wait_ms),
              log::num("duration_ms", whole_millis(started_, now)),
              log::num("request_bytes", s.request_bytes),
              log::num("response_bytes", s.response_bytes),
              log::text("finish_reason", s.finish_reason));
}

void RequestTrace::start_queue_wait(Instant now) {
  std::lock_guard lock(mutex_);
  state_.queue_start = now;
}

void RequestTrace::end_queue_wait(Instant now) {
  std::lock_guard lock(mutex_);
  // Without a prior start_queue_wait the recorded wait is kept; the open wait is closed either
  // way, so a repeated call changes nothing.
  if (state_.queue_start)
    state_.queue_wait_ms = whole_millis(*state_.queue_start, now);
  state_.queue_start.reset();
}

void RequestTrace::set_node(std::string node) {
  std::lock_guard lock(mutex_);
  state_.node = std::move(node);
}

void RequestTrace::set_http_status(std::uint16_t status) {
  std::lock_guard lock(mutex_);
  state_.http_status = status;
}

void RequestTrace::set_finish_reason(std::string_view reason) {
  std::lock_guard lock(mutex_);
  state_.finish_reason = reason;
}

void RequestTrace::set_outcome(std::uint16_t status, std::string_view reason) {
  std::lock_guard lock(mutex_);
  state_.http_status = status;
  state_.finish_reason = reason;
}

RequestTrace::Snapshot RequestTrace::snapshot(Instant now) const {
  std::lock_guard lock(mutex_);
  return snapshot_locked(now);
}

RequestTrace::Snapshot RequestTrace::snapshot_locked(Instant now) const {
  Snapshot s;
  // A node never set is logged as an empty string.
  s.node = state_.node.value_or("");
  s.http_status = state_.http_status;
  // A request still queued reports its wait up to now: queued at t and read at t+250 ms, it shows
  // 250.
  s.queue_wait_ms =
      state_.queue_start ? whole_millis(*state_.queue_start, now) : state_.queue_wait_ms;
  s.request_bytes = request_bytes_.load(std::memory_order_relaxed);
  s.response_bytes = response_bytes_.load(std::memory_order_relaxed);
  s.finish_reason = state_.finish_reason;
  return s;
}

} // namespace ostrel::router::http
