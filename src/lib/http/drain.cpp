/*
 * Carries out the staged stop signal: raising a stage happens once, under the mutex, and hands its
 * waiting timers to be cancelled on their own executors. For the drain and bound stages it also
 * walks the list of subscriptions linked through themselves, and posts each subscriber's hook for
 * that stage at most once. A waiter registers its timer under the same lock and reads the stage
 * again once woken. A subscription unlinks itself under the lock when destroyed. The cut stage
 * wakes waiters only and posts no hooks.
 */
#include "lib/http/drain.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

namespace asio = boost::asio;

namespace ostrel::http {

bool DrainSignal::raise(Stage& stage, std::vector<std::shared_ptr<asio::steady_timer>>& woken) {
  // The exchange makes any later raise of this stage return false, so its waiters and hooks are
  // taken only by the first.
  if (stage.raised.exchange(true, std::memory_order_acq_rel))
    return false;
  // Swapping leaves the stage's waiter list empty; `woken` is empty on entry in both callers.
  woken.swap(stage.waiters);
  return true;
}

void DrainSignal::wake(std::vector<std::shared_ptr<asio::steady_timer>>& woken) {
  // A timer is not thread-safe: cancel it on the executor its wait belongs to.
  for (auto& timer : woken) {
    // The lambda holds its own shared_ptr, so the timer outlives its waiter's erase until the
    // cancel has run.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

void DrainSignal::request() {
  notify(drain_, &Subscription::wake_);
}

void DrainSignal::cut() {
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(mutex_);
    if (!raise(cut_, woken))
      return;
  }
  wake(woken);
}

void DrainSignal::pass_bound() {
  notify(bound_, &Subscription::at_bound_);
}

void DrainSignal::notify(Stage& stage, Subscription::Hook Subscription::*hook) {
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  {
    // Posted under the lock: a subscription may go as soon as the lock is let go.
    std::lock_guard lock(mutex_);
    if (!raise(stage, woken))
      return;
    for (auto* subscription = subscribers_; subscription != nullptr;
         subscription = subscription->next_) {
      // Clearing the hook spends it; the subscription stays linked, to be unlinked by its
      // destructor.
      if (auto spent = std::exchange(subscription->*hook, nullptr))
        post_hook(*subscription, spent);
    }
  }
  wake(woken);
}

void DrainSignal::post_hook(const Subscription& subscription, Subscription::Hook hook) {
  // Only the weak owner is captured: the subscription itself may be destroyed before the posted
  // hook runs.
  asio::post(subscription.executor_, [owner = subscription.owner_, hook] {
    if (auto held = owner.lock())
      hook(held.get());
  });
}

void DrainSignal::subscribe(Subscription& subscription, asio::any_io_executor executor,
                            std::weak_ptr<void> owner, Subscription::Hook wake_up,
                            Subscription::Hook at_bound) {
  subscription.executor_ = std::move(executor);
  subscription.owner_ = std::move(owner);
  subscription.wake_ = wake_up;
  subscription.at_bound_ = at_bound;
  std::lock_guard lock(mutex_);
  // A passed bound also spends `wake`, even when the drain itself was never requested.
  if (requested() || bound_passed())
    post_hook(subscription, std::exchange(subscription.wake_, nullptr));
  if (bound_passed() && at_bound != nullptr)
    post_hook(subscription, std::exchange(subscription.at_bound_, nullptr));
  // Left unlinked with `signal_` null, so its destructor does nothing.
  if (subscription.wake_ == nullptr && subscription.at_bound_ == nullptr)
    return; // nothing left to tell it
  subscription.signal_ = this;
  subscription.next_ = subscribers_;
  if (subscribers_ != nullptr)
    subscribers_->previous_ = &subscription;
  subscribers_ = &subscription;
}

DrainSignal::Subscription::~Subscription() {
  if (signal_ == nullptr)
    return;
  std::lock_guard lock(signal_->mutex_);
  if (previous_ != nullptr)
    previous_->next_ = next_;
  else
    signal_->subscribers_ = next_;
  if (next_ != nullptr)
    next_->previous_ = previous_;
}

asio::awaitable<bool> DrainSignal::wait_for(Stage& stage, bool throw_cancelled) {
  auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  bool already = false;
  {
    std::lock_guard lock(mutex_);
    // Read under the lock that raise holds, so a raise cannot fall between this check and the
    // push.
    already = stage.raised.load(std::memory_order_acquire);
    if (!already)
      stage.waiters.push_back(timer);
  }
  if (already)
    co_return true;
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mutex_);
    // After a raise the list was already swapped out and this finds nothing; after a cancellation
    // it removes the timer.
    std::erase(stage.waiters, timer);
  }
  // Read after waking: a cancellation that lost the race to a raise still reports raised.
  const bool raised = stage.raised.load(std::memory_order_acquire);
  if (!raised && throw_cancelled)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return raised;
}

} // namespace ostrel::http
