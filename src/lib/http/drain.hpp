#pragma once
// The graceful-stop signal shared by a server and all its connections, in stages that each
// stay requested once requested: the drain (finish what is open, take nothing new), the cut
// (end the long-lived streams still open, whose peers would keep them forever), and the
// bound (the drain's time is up: every exchange still open ends now, with an answer or an
// abort, before the connections are closed).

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
  bool requested() const { return drain_.raised.load(std::memory_order_acquire); }
  // Completes once requested (at once if it already is). Cancellation-safe: a cancelled
  // wait deregisters and throws operation_aborted. Await it from a strand (or a
  // single-threaded executor): the wake-up is posted to the awaiting coroutine's executor.
  boost::asio::awaitable<void> wait() { co_await wait_for(drain_, true); }
  // The same, but a cancelled wait returns false instead of throwing: for a wait that is
  // meant to lose races (one per accepted connection), where an exception per lost race
  // costs more than the work raced.
  boost::asio::awaitable<bool> wait_unless_cancelled() { return wait_for(drain_, false); }

  // A standing registration, for a connection that would otherwise wait on the drain
  // before every request: `wake` is posted to `executor` once the drain is requested (at
  // once if it already is), and `at_bound` (when given) once the bound has passed.
  // Deregistered when the returned handle goes; a wake already posted by then still runs,
  // so both must check that their owner is alive.
  [[nodiscard]] std::shared_ptr<void> subscribe(boost::asio::any_io_executor executor,
                                                std::function<void()> wake,
                                                std::function<void()> at_bound = {});

  // The second stage, the same way.
  void cut();
  bool cut_requested() const { return cut_.raised.load(std::memory_order_acquire); }
  boost::asio::awaitable<void> wait_cut() { co_await wait_for(cut_, true); }

  // The third stage, the same way.
  void pass_bound();
  bool bound_passed() const { return bound_.raised.load(std::memory_order_acquire); }
  boost::asio::awaitable<void> wait_bound() { co_await wait_for(bound_, true); }

private:
  struct Stage {
    std::atomic<bool> raised{false};
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
  };
  struct Subscriber {
    boost::asio::any_io_executor executor;
    std::function<void()> wake;
    std::function<void()> at_bound;
  };
  // Under the lock: false when already raised; else raises it and takes its waiters.
  bool raise(Stage& stage, std::vector<std::shared_ptr<boost::asio::steady_timer>>& woken);
  static void wake(std::vector<std::shared_ptr<boost::asio::steady_timer>>& woken);
  // Raises `stage`, wakes its waiters and posts each subscriber's `hook`.
  void notify(Stage& stage, std::function<void()> Subscriber::*hook);
  // True once raised; false when cancelled first, or it throws then when `throw_cancelled`.
  boost::asio::awaitable<bool> wait_for(Stage& stage, bool throw_cancelled);

  std::mutex mutex_;
  Stage drain_;
  Stage cut_;
  Stage bound_;
  std::list<Subscriber> subscribers_;
};

} // namespace ostrel::http
