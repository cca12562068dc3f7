/*
 * Implements a notification primitive in which each waiter registers an entry before it waits, so
 * a notification sent between registration and the wait is not lost. notify_waiters marks every
 * pending entry. notify_one marks the earliest pending entry, or stores one permit that the next
 * registered waiter takes. A parked wait completes once its entry is marked. A waiter that ends
 * without returning from a single wake passes that wake on.
 */
#include "lib/async/notify.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace ostrel::lib {

namespace detail {

// Shared through shared_ptr by the Notify and all its waiters; ids only grow, so iterating the map
// visits entries oldest first.
struct NotifyState {
  // One holds the single wake from notify_one or the permit; unlike All, it must be handed on if
  // its waiter leaves without using it.
  enum class Mark : std::uint8_t { Pending, All, One };
  struct Entry {
    Mark mark = Mark::Pending;
    ParkedWait<>* wait = nullptr; // parked in `waits` while wait() is suspended
  };

  std::mutex mutex;
  std::map<std::uint64_t, Entry> entries; // registered, in registration order
  WaitList<> waits;
  std::uint64_t next_id = 0;
  // A flag, not a count: two notify_one calls with nobody registered still give only the first
  // later waiter a One mark.
  bool permit = false;

  // Under the lock: the entry's parked wait, unlinked; nothing when it has none.
  ParkedWait<>* take_wait(Entry& entry) {
    ParkedWait<>* wait = entry.wait;
    // A false from remove means the wait is no longer listed, so nothing is returned and it cannot
    // be completed twice.
    return wait && waits.remove(wait) ? wait : nullptr;
  }

  // Under the lock: marks the earliest pending entry, or keeps the permit.
  ParkedWait<>* wake_one_locked() {
    // Entries already marked are skipped, so a wake always lands on the oldest waiter not yet
    // woken.
    for (auto& [id, entry] : entries) {
      if (entry.mark != Mark::Pending)
        continue;
      entry.mark = Mark::One;
      return take_wait(entry);
    }
    permit = true;
    return nullptr;
  }
};

} // namespace detail

using detail::NotifyState;

Notify::Notify() : state_(std::make_shared<NotifyState>()) {}

void Notify::notify_waiters() {
  // Collected under the lock and completed after it, so no handler runs with the mutex held.
  detail::TakenWaits<> woken;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, entry] : state_->entries) {
      if (entry.mark != NotifyState::Mark::Pending)
        continue;
      entry.mark = NotifyState::Mark::All;
      // An entry registered but not yet waiting has no parked wait; its mark alone makes its later
      // wait() return at once.
      if (auto* wait = state_->take_wait(entry))
        woken.push_back(wait);
    }
  }
  woken.complete_all();
}

void Notify::notify_one() {
  std::unique_lock lock(state_->mutex);
  auto* wait = state_->wake_one_locked();
  lock.unlock();
  if (wait)
    wait->complete({});
}

Notify::Waiter Notify::waiter() {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->next_id++;
  auto& entry = state_->entries[id];
  // The stored wake is consumed here, so the new entry starts already woken.
  if (state_->permit) {
    state_->permit = false;
    entry.mark = NotifyState::Mark::One;
  }
  return Waiter(state_, id);
}

boost::asio::awaitable<void> Notify::notified() {
  auto waiter = this->waiter();
  co_await waiter.wait();
}

Notify::Waiter::Waiter(std::shared_ptr<NotifyState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

Notify::Waiter::Waiter(Waiter&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}

Notify::Waiter& Notify::Waiter::operator=(Waiter&& other) noexcept {
  if (this != &other) {
    // The old registration is dropped first, handing on any unused One mark.
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Notify::Waiter::~Waiter() {
  release();
}

void Notify::Waiter::release() {
  if (!state_)
    return;
  detail::ParkedWait<>* passed_on = nullptr;
  detail::ParkedWait<>* own = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(id_);
    if (it != state_->entries.end()) {
      own = state_->take_wait(it->second);
      // Example: notify_one marks A as One, then A is destroyed before returning; the wake moves
      // to pending B, or back to the permit.
      const bool held_one = it->second.mark == NotifyState::Mark::One;
      state_->entries.erase(it);
      if (held_one)
        passed_on = state_->wake_one_locked();
    }
  }
  state_.reset();
  if (own)
    own->complete(boost::asio::error::operation_aborted);
  if (passed_on)
    passed_on->complete({});
}

boost::asio::awaitable<void> Notify::Waiter::wait() {
  auto state = state_;
  if (!state)
    detail::throw_aborted();
  const std::uint64_t id = id_;
  // Cancelled before parking: release passes on any wake already received.
  if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    release();
    detail::throw_aborted();
  }
  bool aborted = false;
  try {
    // Bound to a local first (ARCHITECTURE.md, "g++ 12 and co_await").
    auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                          void(boost::system::error_code)>(
        [state, id](auto handler) {
          const auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto* wait = detail::park<>(std::move(handler));
          std::unique_lock lock(state->mutex);
          auto it = state->entries.find(id);
          // Already marked, or released, before parking: completes at once instead of parking.
          if (it == state->entries.end() || it->second.mark != NotifyState::Mark::Pending) {
            lock.unlock();
            wait->complete({});
            return;
          }
          it->second.wait = wait;
          wait->set_reference(&it->second.wait);
          detail::park_in(state, state->mutex, state->waits, wait, slot);
        },
        boost::asio::use_awaitable);
    co_await std::move(op);
  } catch (...) {
    aborted = true;
  }
  // Cancellation seen after completion still aborts, and release hands a One mark to the next
  // waiter.
  if (aborted || detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    release();
    detail::throw_aborted();
  }
  // Returned: the wake (of either kind) is used up.
  std::lock_guard lock(state->mutex);
  // Normal return uses the wake, so the entry is erased directly, with nothing passed on.
  state->entries.erase(id);
  state_.reset();
}

} // namespace ostrel::lib
