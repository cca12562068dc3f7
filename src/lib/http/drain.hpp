#pragma once
// The graceful-stop signal shared by a server and all its connections. Once requested it
// stays requested.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel::http {

class DrainSignal {
public:
  DrainSignal() = default;
  DrainSignal(const DrainSignal&) = delete;
  DrainSignal& operator=(const DrainSignal&) = delete;

  // Any thread; the waits in progress are woken on their own executors.
  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Completes once requested (at once if it already is). Cancellation-safe: a cancelled
  // wait deregisters and throws operation_aborted. Await it from a strand (or a
  // single-threaded executor): the wake-up is posted to the awaiting coroutine's executor.
  boost::asio::awaitable<void> wait();

private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

} // namespace ostrel::http
