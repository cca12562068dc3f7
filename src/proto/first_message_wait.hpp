#pragma once
// A call's first inbound item waited for without a coroutine: an opening stream whose first
// message comes in a later read then holds one small object, not a chain of frames.

#include "proto/grpc/stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace ostrel::proto {

// Waits on one timer that each arrival of the stream cuts short, until `deadline`; then runs
// `start(call)` once, with the item in `call.first`, or with `call.first_deadline` set once
// the time has passed. The pending timer holds the wait.
template <class In, class Start>
class FirstMessageWait final : public std::enable_shared_from_this<FirstMessageWait<In, Start>> {
public:
  FirstMessageWait(grpc::ServerCall<In> call, const boost::asio::any_io_executor& executor,
                   std::chrono::steady_clock::time_point deadline)
      : call_(std::move(call)), timer_(executor), deadline_(deadline) {}

  // False, with the call handed back and `start` untouched, when its stream cannot call back.
  static bool wait(grpc::ServerCall<In>& call, Start& start,
                   const boost::asio::any_io_executor& executor,
                   std::chrono::steady_clock::time_point deadline) {
    auto waiting = std::make_shared<FirstMessageWait>(std::move(call), executor, deadline);
    const bool calls_back = waiting->call_.messages->on_ready([weak = waiting->weak_from_this()] {
      if (auto alive = weak.lock())
        alive->timer_.cancel();
    });
    if (!calls_back) {
      call = std::move(waiting->call_);
      return false;
    }
    waiting->start_.emplace(std::move(start));
    waiting->arm();
    return true;
  }

private:
  void arm() {
    timer_.expires_at(deadline_);
    timer_.async_wait(
        [self = this->shared_from_this()](boost::system::error_code ec) { self->on_timer(ec); });
  }

  void on_timer(boost::system::error_code ec) {
    auto item = call_.messages->try_next();
    if (!item && ec && std::chrono::steady_clock::now() < deadline_) {
      arm(); // woken by bytes that do not make a whole item yet
      return;
    }
    if (item)
      call_.first = std::move(item);
    else
      call_.first_deadline = deadline_;
    call_.messages->on_ready({});
    (*start_)(std::move(call_));
  }

  grpc::ServerCall<In> call_;
  std::optional<Start> start_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
};

namespace detail {
// Hands the call back to the coroutine that awaits the wait, and resumes it.
template <class In, class Handler> struct ResumeWithCall {
  grpc::ServerCall<In>* call;
  Handler handler;
  void operator()(grpc::ServerCall<In> ready) {
    *call = std::move(ready);
    Handler resumed(std::move(handler));
    std::move(resumed)(true);
  }
};
} // namespace detail

// The same wait for a coroutine, on its own executor: true once it ran (the call then holds
// `first` or `first_deadline`), false when the stream cannot call back. It ends by an
// arrival or at the deadline, not by cancellation.
template <class In>
boost::asio::awaitable<bool> wait_first_message(grpc::ServerCall<In>& call,
                                                const boost::asio::any_io_executor& executor,
                                                std::chrono::steady_clock::time_point deadline) {
  auto initiate = [&call, executor, deadline](auto handler) {
    detail::ResumeWithCall<In, decltype(handler)> resume{&call, std::move(handler)};
    if (!FirstMessageWait<In, decltype(resume)>::wait(call, resume, executor, deadline))
      boost::asio::post(
          executor, [handler = std::move(resume.handler)]() mutable { std::move(handler)(false); });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
      std::move(initiate), boost::asio::use_awaitable);
}

} // namespace ostrel::proto
