#pragma once
// The graceful-stop signal shared by a server and all its connections. Once requested it
// stays requested.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <list>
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

  // A standing registration, for a connection that would otherwise wait on the drain
  // before every request: `wake` is posted to `executor` once the drain is requested (at
  // once if it already is). Deregistered when the returned handle goes; a wake already
  // posted by then still runs, so `wake` must check that its owner is alive.
  [[nodiscard]] std::shared_ptr<void> subscribe(boost::asio::any_io_executor executor,
                                                std::function<void()> wake);

private:
  struct Subscriber {
    boost::asio::any_io_executor executor;
    std::function<void()> wake;
  };

  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
  std::list<Subscriber> subscribers_;
};

} // namespace ostrel::http
