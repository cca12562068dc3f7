#pragma once
// Asynchronous mutex, for a lock that may be held across a wait. First come, first served.
//
// Thread-safe. lock() completes on the awaiting coroutine's executor. A coroutine that races
// lock() against another wait (awaitable operators ||) must run on a strand: a lock() that
// loses the race unlocks at once.

#include "lib/async/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace ostrel::lib {

class AsyncMutex {
public:
  // Move-only; unlocks when destroyed.
  class Lock {
  public:
    Lock() = default;
    explicit operator bool() const { return static_cast<bool>(permit_); }

  private:
    friend class AsyncMutex;
    explicit Lock(Permit permit) : permit_(std::move(permit)) {}
    Permit permit_;
  };

  AsyncMutex() : semaphore_(Semaphore::create(1)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Lock> lock() { co_return Lock(co_await semaphore_->acquire()); }

  std::optional<Lock> try_lock() {
    if (auto permit = semaphore_->try_acquire())
      return Lock(std::move(*permit));
    return std::nullopt;
  }

private:
  std::shared_ptr<Semaphore> semaphore_;
};

} // namespace ostrel::lib
