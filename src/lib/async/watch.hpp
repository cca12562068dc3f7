#pragma once
// Single-value change channel: one sender stores values, every receiver sees the latest one
// and can wait for a newer version.
//
// Thread-safe. A wait completes on the awaiting coroutine's executor. A coroutine that races
// changed() against another wait (awaitable operators ||) must run on a strand: a changed()
// that loses the race leaves the new version unseen.

#include "lib/async/wait_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel::lib {

template <class T> class WatchSender;
template <class T> class WatchReceiver;
template <class T> std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);
namespace detail {
template <class T> struct WatchState;
}
template <class T> WatchSender<T> make_watch_sender(std::shared_ptr<detail::WatchState<T>> state);

namespace detail {

template <class T> struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitList<> waits;
};

} // namespace detail

template <class T> class WatchReceiver {
public:
  WatchReceiver() = default;

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a version newer than the one seen and marks it seen; false when the sender is
  // gone and there is no unseen change.
  boost::asio::awaitable<bool> changed() {
    const std::optional<bool> changed = co_await changed_unless_cancelled();
    if (!changed)
      detail::throw_aborted();
    co_return *changed;
  }

  // The same, but a cancelled wait returns nothing instead of throwing: for a wait that is
  // meant to lose races, where an exception per lost race costs more than the work raced.
  boost::asio::awaitable<std::optional<bool>> changed_unless_cancelled() {
    auto state = state_;
    bool may_take = !detail::is_cancellable(co_await boost::asio::this_coro::cancellation_state);
    for (;;) {
      if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return std::nullopt;
      if (may_take) {
        std::lock_guard lock(state->mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return true;
        }
        if (!state->sender_alive)
          co_return false;
      }
      // Bound to a local first (ARCHITECTURE.md, "g++ 12 and co_await").
      auto wait = boost::asio::async_initiate<
          const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>&,
          void(boost::system::error_code)>(
          [state, seen = seen_](auto handler) {
            detail::park_or_complete<>(
                std::move(handler), state, state->mutex, state->waits,
                [&] { return state->version != seen || !state->sender_alive; },
                [] { return std::tuple<>(); });
          },
          boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [error] = co_await std::move(wait);
      if (error == boost::asio::error::operation_aborted)
        co_return std::nullopt;
      may_take = true;
    }
  }

private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T> class WatchSender {
public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    WatchSender(std::move(other)).swap(*this);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (!state_)
      return;
    std::unique_lock lock(state_->mutex);
    state_->sender_alive = false;
    auto waits = state_->waits.take_all();
    lock.unlock();
    waits.complete_all();
  }

  void swap(WatchSender& other) noexcept { state_.swap(other.state_); }

  // Always stores and bumps the version, whether or not a receiver exists.
  void send(T value) {
    send_modify([&value](T& current) { std::swap(current, value); });
  }

  // Runs f(T&) under the lock (f must not block or wait), then bumps the version.
  template <class F> void send_modify(F&& f) {
    std::unique_lock lock(state_->mutex);
    std::forward<F>(f)(state_->value);
    ++state_->version;
    auto waits = state_->waits.take_all();
    lock.unlock();
    waits.complete_all();
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current version.
  WatchReceiver<T> subscribe() const { return subscribe(state_); }
  // The same, keeping the state alive through `state` (the same state, owned otherwise).
  WatchReceiver<T> subscribe(std::shared_ptr<detail::WatchState<T>> state) const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(std::move(state), state_->version);
  }

private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  friend WatchSender<T> make_watch_sender<T>(std::shared_ptr<detail::WatchState<T>>);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T> std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

// A sender over a state that the caller placed (see the channel's ends over a placed state).
template <class T> WatchSender<T> make_watch_sender(std::shared_ptr<detail::WatchState<T>> state) {
  return WatchSender<T>(std::move(state));
}

} // namespace ostrel::lib
