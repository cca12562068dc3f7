#include "lib/http/drain.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace ostrel::http {

bool DrainSignal::raise(Stage& stage, std::vector<std::shared_ptr<asio::steady_timer>>& woken) {
  if (stage.raised.exchange(true, std::memory_order_acq_rel))
    return false;
  woken.swap(stage.waiters);
  return true;
}

void DrainSignal::wake(std::vector<std::shared_ptr<asio::steady_timer>>& woken) {
  // A timer is not thread-safe: cancel it on the executor its wait belongs to.
  for (auto& timer : woken) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

void DrainSignal::request() {
  notify(drain_, &Subscriber::wake);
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
  notify(bound_, &Subscriber::at_bound);
}

void DrainSignal::notify(Stage& stage, std::function<void()> Subscriber::*hook) {
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  std::vector<Subscriber> subscribed;
  {
    std::lock_guard lock(mutex_);
    if (!raise(stage, woken))
      return;
    subscribed.assign(subscribers_.begin(), subscribers_.end());
  }
  wake(woken);
  for (auto& subscriber : subscribed) {
    if (subscriber.*hook)
      asio::post(subscriber.executor, std::move(subscriber.*hook));
  }
}

std::shared_ptr<void> DrainSignal::subscribe(asio::any_io_executor executor,
                                             std::function<void()> wake_up,
                                             std::function<void()> at_bound) {
  std::unique_lock lock(mutex_);
  const bool drained = requested();
  const bool bounded = bound_passed();
  if (bounded || (drained && !at_bound)) {
    lock.unlock();
    asio::post(executor, std::move(wake_up));
    if (bounded && at_bound)
      asio::post(executor, std::move(at_bound));
    return nullptr;
  }
  // Still registered after the drain: the bound is yet to come.
  auto entry = subscribers_.insert(subscribers_.end(),
                                   Subscriber{executor, drained ? nullptr : wake_up, at_bound});
  lock.unlock();
  if (drained)
    asio::post(executor, std::move(wake_up));
  struct Registration {
    Registration(DrainSignal* s, std::list<Subscriber>::iterator e) : signal(s), entry(e) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    DrainSignal* signal;
    std::list<Subscriber>::iterator entry;
    ~Registration() {
      std::lock_guard lock(signal->mutex_);
      signal->subscribers_.erase(entry);
    }
  };
  return std::make_shared<Registration>(this, entry);
}

asio::awaitable<bool> DrainSignal::wait_for(Stage& stage, bool throw_cancelled) {
  auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  bool already = false;
  {
    std::lock_guard lock(mutex_);
    already = stage.raised.load(std::memory_order_acquire);
    if (!already)
      stage.waiters.push_back(timer);
  }
  if (already)
    co_return true;
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mutex_);
    std::erase(stage.waiters, timer);
  }
  const bool raised = stage.raised.load(std::memory_order_acquire);
  if (!raised && throw_cancelled)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return raised;
}

} // namespace ostrel::http
