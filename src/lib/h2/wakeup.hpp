#pragma once
// A wake-up for coroutines of one strand: `wait` suspends until the next `notify`, which
// wakes every wait in progress. Nothing is remembered, so a waiter checks its condition,
// waits, and checks again. Strand-local: every call on the owner's strand.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ostrel::h2 {

class Wakeup {
public:
  explicit Wakeup(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  void notify() { timer_.cancel(); }

  // Throws operation_aborted when the wait itself is cancelled.
  boost::asio::awaitable<void> wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  // The same, but a cancelled wait returns instead of throwing: for a wait that is meant to
  // lose races, where an exception per lost race would cost more than the work raced.
  // Returns whether it was cancelled.
  boost::asio::awaitable<bool> wait_or_cancelled() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
  }

private:
  boost::asio::steady_timer timer_;
};

} // namespace ostrel::h2
