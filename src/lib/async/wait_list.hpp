#pragma once
// Internal to src/lib/async: a list of parked completion handlers, completed through the
// handler's own executor and removable by per-operation cancellation.
//
// A parked wait is completed by posting to its executor; the cancellation slot is cleared
// there too, so slot access stays on the waiter's strand.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::lib::detail {

template <class... Args> struct ParkedWait {
  boost::asio::any_completion_handler<void(boost::system::error_code, Args...)> handler;
  boost::asio::any_io_executor executor; // tracks outstanding work while parked
  boost::asio::cancellation_slot slot;
};

template <class... Args, class Handler> ParkedWait<Args...> park(Handler&& handler) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  boost::asio::any_io_executor executor =
      boost::asio::prefer(boost::asio::get_associated_executor(handler),
                          boost::asio::execution::outstanding_work.tracked);
  return ParkedWait<Args...>{std::forward<Handler>(handler), std::move(executor), slot};
}

// Completes the wait on its executor (only posts; callers release their lock first anyway).
template <class... Args>
void complete(ParkedWait<Args...>&& wait, boost::system::error_code ec, Args... args) {
  auto executor = wait.executor;
  boost::asio::post(executor, [handler = std::move(wait.handler), slot = wait.slot, ec,
                               ... args = std::move(args)]() mutable {
    if (slot.is_connected())
      slot.clear();
    std::move(handler)(ec, std::move(args)...);
  });
}

// FIFO by key. Guarded by the owner's mutex.
template <class... Args> class WaitList {
public:
  using Wait = ParkedWait<Args...>;

  bool empty() const { return waits_.empty(); }
  std::uint64_t reserve() { return next_++; }
  void insert(std::uint64_t key, Wait wait) { waits_.emplace(key, std::move(wait)); }

  std::optional<Wait> take(std::uint64_t key) {
    auto it = waits_.find(key);
    if (it == waits_.end())
      return std::nullopt;
    std::optional<Wait> wait(std::move(it->second));
    waits_.erase(it);
    return wait;
  }

  std::optional<Wait> take_front() {
    if (waits_.empty())
      return std::nullopt;
    return take(waits_.begin()->first);
  }

  std::vector<Wait> take_all() {
    std::vector<Wait> all;
    all.reserve(waits_.size());
    for (auto& [key, wait] : waits_)
      all.push_back(std::move(wait));
    waits_.clear();
    return all;
  }

private:
  std::map<std::uint64_t, Wait> waits_;
  std::uint64_t next_ = 0;
};

template <class... Args> void complete_all(std::vector<ParkedWait<Args...>> waits) {
  for (auto& wait : waits)
    complete(std::move(wait), boost::system::error_code{}, Args{}...);
}

// Parks `wait` in `list` under `mutex`; a cancellation removes it and completes it with
// operation_aborted. `keep` is the owner of mutex and list. Returns the wait's key.
template <class... Args>
std::uint64_t park_in(std::shared_ptr<void> keep, std::mutex& mutex, WaitList<Args...>& list,
                      ParkedWait<Args...> wait) {
  struct OnCancel {
    std::weak_ptr<void> keep;
    std::mutex* mutex;
    WaitList<Args...>* list;
    std::uint64_t key;
    void operator()(boost::asio::cancellation_type_t type) {
      if (type == boost::asio::cancellation_type::none)
        return;
      auto alive = keep.lock();
      if (!alive)
        return;
      std::optional<ParkedWait<Args...>> taken;
      {
        std::lock_guard lock(*mutex);
        taken = list->take(key);
      }
      if (taken)
        complete(std::move(*taken), boost::asio::error::operation_aborted, Args{}...);
    }
  };
  // Caller holds `mutex`; the slot is only touched from the waiter's strand.
  const std::uint64_t key = list.reserve();
  if (wait.slot.is_connected())
    wait.slot.template emplace<OnCancel>(OnCancel{keep, &mutex, &list, key});
  list.insert(key, std::move(wait));
  return key;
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
