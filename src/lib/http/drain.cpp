#include "lib/http/drain.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace ostrel::http {

void DrainSignal::raise(Stage& stage) {
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(mutex_);
    if (stage.raised.exchange(true, std::memory_order_acq_rel))
      return;
    woken.swap(stage.waiters);
  }
  // A timer is not thread-safe: cancel it on the executor its wait belongs to.
  for (auto& timer : woken) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

asio::awaitable<void> DrainSignal::wait_for(Stage& stage) {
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
    co_return;
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mutex_);
    std::erase(stage.waiters, timer);
  }
  if (!stage.raised.load(std::memory_order_acquire))
    throw boost::system::system_error(asio::error::operation_aborted);
}

} // namespace ostrel::http
