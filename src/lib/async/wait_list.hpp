#pragma once
// Internal to src/lib/async: a list of parked completion handlers, completed through the
// handler's own executor and removable by per-operation cancellation.
//
// The list is intrusive: each parked wait is one operation object that holds the concrete
// handler, allocated with the handler's associated allocator (the thread's spare blocks by
// default), so parking and waking cost no heap allocation in steady state. A parked wait is
// completed by posting that same object to its executor; the cancellation slot is cleared
// there, on the waiter's strand, before the object is freed, so a cancellation handler that
// still runs finds it unlinked instead of freed.

#include "lib/asio/runs_here.hpp"
#include "lib/spare_blocks.hpp"

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ostrel::lib::detail {

template <class... Args> class WaitList;
template <class... Args> class TakenWaits;

// One parked wait, linked into at most one WaitList (under the owner's mutex).
template <class... Args> class ParkedWait {
public:
  ParkedWait(const ParkedWait&) = delete;
  ParkedWait& operator=(const ParkedWait&) = delete;

  // Posts the completion to the waiter's executor; the wait must be unlinked.
  void complete(boost::system::error_code ec, Args... args) {
    complete_(this, false, ec, std::move(args)...);
  }
  // The same, but a waiter whose executor runs the calling thread now is resumed inside this
  // call, which saves the scheduler a turn. The caller holds no lock and expects it to run.
  void complete_here(boost::system::error_code ec, Args... args) {
    complete_(this, true, ec, std::move(args)...);
  }
  // Frees the wait without running its handler.
  void destroy() { destroy_(this); }

  // A pointer that the owner keeps to this wait; cleared when the wait leaves its list.
  void set_reference(ParkedWait** reference) { reference_ = reference; }

protected:
  using CompleteFn = void (*)(ParkedWait*, bool here, boost::system::error_code, Args&&...);
  using DestroyFn = void (*)(ParkedWait*);
  ParkedWait(CompleteFn on_complete, DestroyFn on_destroy)
      : complete_(on_complete), destroy_(on_destroy) {}
  ~ParkedWait() = default;

private:
  friend class WaitList<Args...>;
  friend class TakenWaits<Args...>;
  ParkedWait* prev_ = nullptr;
  ParkedWait* next_ = nullptr;
  const WaitList<Args...>* list_ = nullptr; // the list it is parked in, if any
  ParkedWait** reference_ = nullptr;
  CompleteFn complete_;
  DestroyFn destroy_;
};

// Posts `f` to run on `work`. A completion posted from another thread is freed on the
// waiter's: posted straight to an `io_context` (named as such or inside an
// `any_io_executor`), its one allocation comes from the spare
// blocks, whose exchange brings such blocks back to the threads that post more than they
// run. Other executors (a strand) allocate as Asio does.
template <class Executor, class Function> void post_completion(const Executor& work, Function&& f) {
  namespace asio = boost::asio;
  using Plain = asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Plain>(),
                                                     asio::execution::outstanding_work.tracked))>;
  const auto spare = [&](const auto& io) {
    asio::post(io, asio::bind_allocator(SpareAllocator<void>(), std::forward<Function>(f)));
  };
  if constexpr (std::is_same_v<Executor, Tracked> || std::is_same_v<Executor, Plain>) {
    return spare(work);
  } else if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    if (const auto* io = work.template target<Tracked>())
      return spare(*io);
    if (const auto* io = work.template target<Plain>())
      return spare(*io);
  }
  asio::post(work, std::forward<Function>(f));
}

template <class Handler, class... Args> class ParkedOp final : public ParkedWait<Args...> {
  using Base = ParkedWait<Args...>;
  using Allocator = typename std::allocator_traits<boost::asio::associated_allocator_t<
      Handler, SpareAllocator<void>>>::template rebind_alloc<ParkedOp>;
  // Tracks outstanding work while parked, like an Asio timer.
  using Work = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;

public:
  static ParkedOp* create(Handler&& handler) {
    Allocator alloc(boost::asio::get_associated_allocator(handler, SpareAllocator<void>()));
    ParkedOp* memory = std::allocator_traits<Allocator>::allocate(alloc, 1);
    try {
      return new (memory) ParkedOp(std::move(handler));
    } catch (...) {
      std::allocator_traits<Allocator>::deallocate(alloc, memory, 1);
      throw;
    }
  }

  boost::asio::cancellation_slot slot() const { return slot_; }

private:
  explicit ParkedOp(Handler&& handler)
      : Base(&do_complete, &do_destroy), handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)),
        slot_(boost::asio::get_associated_cancellation_slot(handler_)) {}

  // Owns the op inside the posted function: destroyed unrun, it frees the op too.
  struct Owner {
    ParkedOp* op;
    explicit Owner(ParkedOp* p) : op(p) {}
    Owner(Owner&& other) noexcept : op(std::exchange(other.op, nullptr)) {}
    Owner& operator=(Owner&&) = delete;
    ~Owner() {
      if (op)
        do_destroy(op);
    }
  };

  static void do_complete(Base* base, bool here, boost::system::error_code ec, Args&&... args) {
    auto* op = static_cast<ParkedOp*>(base);
    Work work = std::move(op->work_); // the posted function keeps the executor busy now
    if (here && lib::runs_here(boost::asio::get_associated_executor(op->handler_))) {
      // On the waiter's own thread (and strand): the slot may be cleared here.
      if (op->slot_.is_connected())
        op->slot_.clear();
      Handler handler(std::move(op->handler_));
      do_destroy(op);
      std::move(handler)(ec, std::move(args)...);
      return;
    }
    post_completion(
        work, [owner = Owner(op), ec, result = std::make_tuple(std::move(args)...)]() mutable {
          ParkedOp* self = std::exchange(owner.op, nullptr);
          if (self->slot_.is_connected())
            self->slot_.clear();
          Handler handler(std::move(self->handler_));
          do_destroy(self);
          std::apply(
              [&](auto&&... values) {
                std::move(handler)(ec, std::forward<decltype(values)>(values)...);
              },
              std::move(result));
        });
  }

  static void do_destroy(Base* base) {
    auto* op = static_cast<ParkedOp*>(base);
    Allocator alloc(boost::asio::get_associated_allocator(op->handler_, SpareAllocator<void>()));
    op->~ParkedOp();
    std::allocator_traits<Allocator>::deallocate(alloc, op, 1);
  }

  Handler handler_;
  Work work_;
  boost::asio::cancellation_slot slot_;
};

template <class... Args, class Handler> ParkedWait<Args...>* park(Handler&& handler) {
  return ParkedOp<std::decay_t<Handler>, Args...>::create(std::move(handler));
}

// Waits taken out of their list, to be completed in order after the owner's unlock. A
// cancellation no longer finds them; their completions clear the cancellation slots.
template <class... Args> class TakenWaits {
public:
  using Wait = ParkedWait<Args...>;

  TakenWaits() = default;
  TakenWaits(TakenWaits&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}
  TakenWaits& operator=(TakenWaits&&) = delete;
  ~TakenWaits() {
    while (Wait* wait = pop())
      wait->destroy();
  }

  void push_back(Wait* wait) {
    wait->next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = wait;
    tail_ = wait;
  }

  void complete_all() {
    while (Wait* wait = pop())
      wait->complete(boost::system::error_code{}, Args{}...);
  }

private:
  Wait* pop() {
    Wait* wait = head_;
    if (wait) {
      head_ = wait->next_;
      wait->next_ = nullptr;
      if (!head_)
        tail_ = nullptr;
    }
    return wait;
  }

  Wait* head_ = nullptr;
  Wait* tail_ = nullptr;
};

// FIFO. Guarded by the owner's mutex; the owner completes what it takes after unlocking.
template <class... Args> class WaitList {
public:
  using Wait = ParkedWait<Args...>;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    while (Wait* wait = take_front())
      wait->destroy();
  }

  bool empty() const { return head_ == nullptr; }

  void push_back(Wait* wait) {
    wait->prev_ = tail_;
    wait->next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = wait;
    tail_ = wait;
    wait->list_ = this;
  }

  // Unlinks `wait`; false when it is not in this list (taken or cancelled already).
  bool remove(Wait* wait) {
    if (wait->list_ != this)
      return false;
    (wait->prev_ ? wait->prev_->next_ : head_) = wait->next_;
    (wait->next_ ? wait->next_->prev_ : tail_) = wait->prev_;
    wait->prev_ = wait->next_ = nullptr;
    wait->list_ = nullptr;
    if (wait->reference_)
      *std::exchange(wait->reference_, nullptr) = nullptr;
    return true;
  }

  Wait* take_front() {
    Wait* wait = head_;
    if (wait)
      remove(wait);
    return wait;
  }

  TakenWaits<Args...> take_all() {
    TakenWaits<Args...> all;
    while (Wait* wait = take_front())
      all.push_back(wait);
    return all;
  }

private:
  Wait* head_ = nullptr;
  Wait* tail_ = nullptr;
};

// Parks `wait` in `list`; the caller holds `mutex`. A cancellation removes it and completes
// it with operation_aborted. `keep` is the owner of mutex and list.
template <class... Args>
void park_in(std::shared_ptr<void> keep, std::mutex& mutex, WaitList<Args...>& list,
             ParkedWait<Args...>* wait, boost::asio::cancellation_slot slot) {
  struct OnCancel {
    std::weak_ptr<void> keep;
    std::mutex* mutex;
    WaitList<Args...>* list;
    ParkedWait<Args...>* wait;
    void operator()(boost::asio::cancellation_type_t type) {
      if (type == boost::asio::cancellation_type::none)
        return;
      auto alive = keep.lock();
      if (!alive)
        return;
      bool taken = false;
      {
        std::lock_guard lock(*mutex);
        taken = list->remove(wait);
      }
      // Not linked: its completion is posted and clears this slot before freeing it.
      if (taken)
        wait->complete(boost::asio::error::operation_aborted, Args{}...);
    }
  };
  // The slot is only touched from the waiter's strand.
  if (slot.is_connected())
    slot.template emplace<OnCancel>(OnCancel{std::move(keep), &mutex, &list, wait});
  list.push_back(wait);
}

// The initiation of every parked wait: parks the handler unless `ready()` (under `mutex`),
// in which case it completes with `result()`. `keep` owns mutex and list.
template <class... Args, class Handler, class Ready, class Result>
void park_or_complete(Handler&& handler, std::shared_ptr<void> keep, std::mutex& mutex,
                      WaitList<Args...>& list, Ready&& ready, Result&& result) {
  const auto slot = boost::asio::get_associated_cancellation_slot(handler);
  ParkedWait<Args...>* wait = park<Args...>(std::forward<Handler>(handler));
  std::unique_lock lock(mutex);
  if (ready()) {
    auto values = result();
    lock.unlock();
    std::apply([&](auto&&... v) { wait->complete({}, std::move(v)...); }, std::move(values));
    return;
  }
  park_in(std::move(keep), mutex, list, wait, slot);
}

// Whether the calling coroutine has been asked to stop; checked after a wait resumes and
// before anything is taken, so a wait that lost a race consumes nothing.
inline bool is_cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Whether the calling coroutine can be cancelled (it runs under || or a cancellable spawn).
// Such a wait must not take anything before it has been resumed by its own completion: two
// raced waits that both found something ready would otherwise both take it, and the loser's
// result would be dropped. Resumed through a posted completion, the winner takes and
// completes in one strand turn, and the loser then sees the cancellation.
inline bool is_cancellable(const boost::asio::cancellation_state& state) {
  return state.slot().is_connected();
}

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

} // namespace ostrel::lib::detail
