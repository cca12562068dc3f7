#pragma once
// Counting semaphore with owned permits, served first come, first served.
//
// Thread-safe. acquire() completes on the awaiting coroutine's executor. A coroutine that
// races acquire() against another wait (awaitable operators ||) must run on a strand: an
// acquire that loses the race gives its permit straight back.

#include "lib/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace ostrel::lib {

class Semaphore;

// One permit; gives it back when destroyed. Move-only; a moved-from or default Permit holds
// nothing.
class Permit {
public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  explicit operator bool() const { return semaphore_ != nullptr; }

private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> semaphore);

  std::shared_ptr<Semaphore> semaphore_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
public:
  static constexpr std::uint64_t max_permits = (std::uint64_t{1} << 61) - 1;

  // Throws lib::Error "semaphore permits exceed the maximum" above max_permits.
  static std::shared_ptr<Semaphore> create(std::uint64_t permits);

  // Fails while permits are out or other acquires are queued.
  std::optional<Permit> try_acquire();
  boost::asio::awaitable<Permit> acquire();

  std::uint64_t available() const;
  std::uint64_t capacity() const { return capacity_; }

  struct Token {}; // construction goes through create()
  Semaphore(Token, std::uint64_t permits);

private:
  friend class Permit;
  void give_back();

  mutable std::mutex mutex_;
  const std::uint64_t capacity_;
  std::uint64_t available_;
  detail::WaitList<Permit> waits_; // non-empty only while available_ is 0
};

} // namespace ostrel::lib
