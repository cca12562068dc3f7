#pragma once
// Notification: wake every registered wait, or wake one (remembered once when nobody waits).
//
// Thread-safe. A wait completes on the awaiting coroutine's executor. A coroutine that races
// wait() against another wait (awaitable operators ||) must run on a strand: a wait that
// received a wake-one but loses the race passes the wake-one on.

#include "lib/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel::lib {

namespace detail {
struct NotifyState;
}

class Notify {
public:
  class Waiter;

  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes every wait registered now; not remembered for later registrations.
  void notify_waiters();
  // Wakes the earliest registered wait that is not woken yet; with none, the next
  // registration is woken at once (at most one such permit is kept).
  void notify_one();

  // Registers a wait now: register before checking the condition, then wait().
  Waiter waiter();
  // waiter() then wait().
  boost::asio::awaitable<void> notified();

private:
  std::shared_ptr<detail::NotifyState> state_;
};

class Notify::Waiter {
public:
  Waiter(Waiter&& other) noexcept;
  Waiter& operator=(Waiter&& other) noexcept;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // Deregisters; a wake-one received but not returned by wait() is passed on.
  ~Waiter();

  // Completes at once if woken since registration. One wait per Waiter; a cancelled wait
  // deregisters (passing on a wake-one it held) and throws operation_aborted.
  boost::asio::awaitable<void> wait();

private:
  friend class Notify;
  Waiter(std::shared_ptr<detail::NotifyState> state, std::uint64_t id);
  void release();

  std::shared_ptr<detail::NotifyState> state_;
  std::uint64_t id_ = 0;
};

} // namespace ostrel::lib
