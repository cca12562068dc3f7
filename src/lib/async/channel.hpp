#pragma once
// Bounded multi-producer, single-consumer channel.
//
// Thread-safe. A wait completes on the awaiting coroutine's executor. A coroutine that races
// send()/recv() against another wait (awaitable operators ||) must run on a strand: the
// losing wait then takes nothing (an item stays queued, a value is not queued).

#include "lib/async/ring.hpp"
#include "lib/async/wait_list.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel::lib {

enum class TrySend { Sent, Full, Closed };

template <class T> class Sender;
template <class T> class Receiver;
template <class T> std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);
namespace detail {
template <class T> struct ChannelState;
}
template <class T>
std::pair<Sender<T>, Receiver<T>>
make_channel(std::shared_ptr<detail::ChannelState<T>> sender_state,
             std::shared_ptr<detail::ChannelState<T>> receiver_state);

namespace detail {

template <class T> struct ChannelState {
  explicit ChannelState(std::size_t cap)
      : capacity(static_cast<std::uint32_t>(std::clamp<std::size_t>(cap, 1, UINT32_MAX))) {}

  std::mutex mutex;
  // Side by side: a data slot keeps two states for hours.
  const std::uint32_t capacity;
  std::uint32_t senders = 1;
  Ring<T> queue;
  bool receiver_open = true;
  bool interrupted = false;         // the receiver was interrupted
  bool senders_interrupted = false; // interrupt_senders() ran
  bool woken = false;               // Receiver::wake() ran and no recv() has returned since
  WaitList<> recv_waits;            // the receiver, waiting for an item or the last sender
  WaitList<> send_waits;            // senders waiting for room or the receiver's end
  WaitList<> closed_waits;          // closed()

  bool readable() const {
    return !queue.empty() || senders == 0 || !receiver_open || interrupted || woken;
  }
  bool writable() const { return queue.size() < capacity || !receiver_open || senders_interrupted; }
  bool receiver_gone() const { return !receiver_open; }
};

// A wait parked on one of the state's lists until `ready` holds.
template <class T, class Token>
auto wait_on(std::shared_ptr<ChannelState<T>> state, WaitList<> ChannelState<T>::*waits,
             bool (ChannelState<T>::*ready)() const, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [state = std::move(state), waits, ready](auto handler) {
        park_or_complete<>(
            std::move(handler), state, state->mutex, (*state).*waits,
            [&] { return ((*state).*ready)(); }, [] { return std::tuple<>(); });
      },
      token);
}

// Sets one of the state's flags and completes one list of waits (after the unlock).
template <class T>
void raise(ChannelState<T>& state, bool ChannelState<T>::*flag,
           WaitList<> ChannelState<T>::*waits) {
  std::unique_lock lock(state.mutex);
  state.*flag = true;
  auto woken = (state.*waits).take_all();
  lock.unlock();
  woken.complete_all();
}

// Takes the earliest wait, unlocks, then completes it (`here`: see complete_here).
inline void wake_one(std::unique_lock<std::mutex>& lock, WaitList<>& list, bool here = false) {
  auto* wait = list.take_front();
  lock.unlock();
  if (!wait)
    return;
  if (here)
    wait->complete_here({});
  else
    wait->complete({});
}

} // namespace detail

template <class T> class Sender {
public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`, waiting while the channel is full; false when the receiver is gone or
  // the senders were interrupted while it was full (the value is dropped). A send cancelled
  // before the value is queued queues nothing.
  boost::asio::awaitable<bool> send(T value) {
    auto state = state_;
    bool may_send = !detail::is_cancellable(co_await boost::asio::this_coro::cancellation_state);
    bool waited = false;
    for (;;) {
      if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        // This sender may have been woken for a free place that it no longer takes.
        std::unique_lock lock(state->mutex);
        if (state->queue.size() < state->capacity)
          detail::wake_one(lock, state->send_waits);
        detail::throw_aborted();
      }
      if (may_send) {
        // Once interrupted, a send that had to wait never queues.
        if (waited && senders_interrupted())
          co_return false;
        switch (try_send(value)) {
        case TrySend::Sent:
          co_return true;
        case TrySend::Closed:
          co_return false;
        case TrySend::Full:
          if (senders_interrupted())
            co_return false;
          break;
        }
      }
      co_await wait_writable(boost::asio::use_awaitable);
      may_send = true;
      waited = true;
    }
  }

  // `value` is moved from only when the result is Sent.
  TrySend try_send(T& value) { return send_now(value, false); }
  // The same, but a receiver waiting on the calling thread's executor runs inside this call
  // rather than in a later turn; for a caller that holds no lock and expects it to run.
  TrySend try_send_here(T& value) { return send_now(value, true); }

  // The receiver is gone (dropped or closed).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

  boost::asio::awaitable<void> closed() {
    auto wait = wait_closed(boost::asio::use_awaitable);
    co_await std::move(wait);
  }

  // Completes (once) when a try_send may find room, or the receiver is gone: lets an owner
  // that is not a coroutine resume its work from a callback bound to its executor.
  template <class Token> auto async_wait_writable(Token&& token) {
    return wait_writable(std::forward<Token>(token));
  }

  // Wakes the receiver for good: once the queue is empty, recv() returns nothing instead of
  // waiting, while sends still queue (try_recv takes those). Lets a receiver wait for an item
  // and for its owner's end with one wait instead of a race.
  void interrupt_receiver() {
    detail::raise(*state_, &detail::ChannelState<T>::interrupted,
                  &detail::ChannelState<T>::recv_waits);
  }

  // For good: a send that finds the channel full returns false instead of waiting, and the
  // sends waiting now do so. try_send still queues while there is room.
  void interrupt_senders() {
    detail::raise(*state_, &detail::ChannelState<T>::senders_interrupted,
                  &detail::ChannelState<T>::send_waits);
  }

private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>>
      make_channel<T>(std::shared_ptr<detail::ChannelState<T>>,
                      std::shared_ptr<detail::ChannelState<T>>);
  TrySend send_now(T& value, bool here) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_open)
      return TrySend::Closed;
    if (state_->queue.size() >= state_->capacity)
      return TrySend::Full;
    state_->queue.push_back(std::move(value));
    detail::wake_one(lock, state_->recv_waits, here);
    return TrySend::Sent;
  }
  bool senders_interrupted() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders_interrupted;
  }
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  template <class Token> auto wait_closed(Token&& token) {
    return detail::wait_on(state_, &detail::ChannelState<T>::closed_waits,
                           &detail::ChannelState<T>::receiver_gone, std::forward<Token>(token));
  }

  template <class Token> auto wait_writable(Token&& token) {
    return detail::wait_on(state_, &detail::ChannelState<T>::send_waits,
                           &detail::ChannelState<T>::writable, std::forward<Token>(token));
  }

  void reset() {
    if (!state_)
      return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      auto waits = state_->recv_waits.take_all();
      lock.unlock();
      waits.complete_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T> class Receiver {
public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver(std::move(other)).swap(*this);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_)
      return;
    close();
    detail::Ring<T> dropped;
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->queue); // destroyed after the unlock
  }

  void swap(Receiver& other) noexcept { state_.swap(other.state_); }

  // The next item; nullopt once every sender is gone (or the channel was closed, or the
  // receiver interrupted) and the queue is empty. A recv cancelled before it returns leaves
  // the item queued.
  boost::asio::awaitable<std::optional<T>> recv() {
    const bool item = co_await ready();
    if (!item)
      co_return std::nullopt;
    co_return try_recv();
  }

  // What recv() waits for, without taking the item: true once try_recv() finds one, false
  // when recv() would return nothing (a wake is used up). Cancelled, it takes nothing either.
  boost::asio::awaitable<bool> ready() {
    auto state = state_;
    bool may_take = !detail::is_cancellable(co_await boost::asio::this_coro::cancellation_state);
    for (;;) {
      if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state))
        detail::throw_aborted();
      if (may_take) {
        const Poll now = poll(*state);
        if (now != Poll::Wait)
          co_return now == Poll::Item;
      }
      co_await wait_readable(boost::asio::use_awaitable);
      may_take = true;
    }
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty())
      return std::nullopt;
    std::optional<T> item(std::move(state_->queue.front()));
    state_->queue.pop_front();
    detail::wake_one(lock, state_->send_waits);
    return item;
  }

  // The same as Sender::interrupt_receiver, from the receiving side (any thread).
  void interrupt() {
    detail::raise(*state_, &detail::ChannelState<T>::interrupted,
                  &detail::ChannelState<T>::recv_waits);
  }

  // Once: the pending or next recv() that finds the queue empty returns nothing. Lets the
  // receiver's owner end its one wait on another event. Any thread.
  void wake() {
    detail::raise(*state_, &detail::ChannelState<T>::woken, &detail::ChannelState<T>::recv_waits);
  }
  void clear_wake() {
    std::lock_guard lock(state_->mutex);
    state_->woken = false;
  }

  // Completes (once) when a try_recv may find an item, or the channel ended: the callback
  // form of recv() for an owner that is not a coroutine.
  template <class Token> auto async_wait_readable(Token&& token) {
    return wait_readable(std::forward<Token>(token));
  }

  // Senders fail from now on; queued items can still be received.
  void close() {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_open)
      return;
    state_->receiver_open = false;
    auto senders = state_->send_waits.take_all();
    auto closed = state_->closed_waits.take_all();
    auto receivers = state_->recv_waits.take_all();
    lock.unlock();
    senders.complete_all();
    closed.complete_all();
    receivers.complete_all();
  }

private:
  enum class Poll { Item, End, Wait };
  // Whether recv() returns an item now, returns nothing now (using up a wake), or waits.
  static Poll poll(detail::ChannelState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (!state.queue.empty())
      return Poll::Item;
    if (state.senders == 0 || !state.receiver_open || state.interrupted ||
        std::exchange(state.woken, false))
      return Poll::End;
    return Poll::Wait;
  }

  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>>
      make_channel<T>(std::shared_ptr<detail::ChannelState<T>>,
                      std::shared_ptr<detail::ChannelState<T>>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  template <class Token> auto wait_readable(Token&& token) {
    return detail::wait_on(state_, &detail::ChannelState<T>::recv_waits,
                           &detail::ChannelState<T>::readable, std::forward<Token>(token));
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A capacity of 0 is treated as 1.
template <class T> std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// Ends over one state that the caller placed, for instance beside the object that uses
// the channel: both pointers point at that state, and each end keeps what its own pointer
// owns (an end held by that same object owns nothing, so it keeps no cycle alive).
template <class T>
std::pair<Sender<T>, Receiver<T>>
make_channel(std::shared_ptr<detail::ChannelState<T>> sender_state,
             std::shared_ptr<detail::ChannelState<T>> receiver_state) {
  return {Sender<T>(std::move(sender_state)), Receiver<T>(std::move(receiver_state))};
}

} // namespace ostrel::lib
