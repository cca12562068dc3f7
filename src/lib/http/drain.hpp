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
  // before every request. It lives in the subscriber, so an idle connection pays no
  // allocation for it; it is deregistered when it goes, and it must go before the signal.
  class Subscription {
  public:
    using Hook = void (*)(void* owner);
    Subscription() = default;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

  private:
    friend class DrainSignal;
    DrainSignal* signal_ = nullptr;
    Subscription* previous_ = nullptr;
    Subscription* next_ = nullptr;
    boost::asio::any_io_executor executor_;
    std::weak_ptr<void> owner_;
    Hook wake_ = nullptr;
    Hook at_bound_ = nullptr;
  };
  // `wake` is posted to `executor` once the drain is requested (at once if it already is),
  // and `at_bound` (when given) once the bound has passed; each is given the owner, and is
  // skipped when the owner has gone by then.
  void subscribe(Subscription& subscription, boost::asio::any_io_executor executor,
                 std::weak_ptr<void> owner, Subscription::Hook wake,
                 Subscription::Hook at_bound = nullptr);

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
  // Under the lock: false when already raised; else raises it and takes its waiters.
  bool raise(Stage& stage, std::vector<std::shared_ptr<boost::asio::steady_timer>>& woken);
  static void wake(std::vector<std::shared_ptr<boost::asio::steady_timer>>& woken);
  // Raises `stage`, wakes its waiters and posts each subscriber's `hook`, which is spent.
  void notify(Stage& stage, Subscription::Hook Subscription::*hook);
  static void post_hook(const Subscription& subscription, Subscription::Hook hook);
  // True once raised; false when cancelled first, or it throws then when `throw_cancelled`.
  boost::asio::awaitable<bool> wait_for(Stage& stage, bool throw_cancelled);

  std::mutex mutex_;
  Stage drain_;
  Stage cut_;
  Stage bound_;
  Subscription* subscribers_ = nullptr; // the first of a list linked through them
};

} // namespace ostrel::http
