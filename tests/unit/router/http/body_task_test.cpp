#include "router/http/body_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace ostrel::router::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a connection is to the body task: state of the caller's frame that the task's
// waits refer to.
struct Connection {
  explicit Connection(const asio::any_io_executor& executor)
      : data(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer data;
  int wakes = 0;
};

asio::awaitable<PumpResult> read_body(Connection& connection, bool& ended) {
  struct End {
    bool& flag;
    ~End() { flag = true; }
  } end{ended};
  co_await connection.data.async_wait(asio::as_tuple(asio::use_awaitable));
  ++connection.wakes; // touches the connection after the wait, as a body read does
  co_return std::nullopt;
}

// A caller cancelled while its body task waits (the connection being closed) still stops
// the task and waits for it before its own state goes.
TEST(BodyTask, StopWaitsForTheTaskAlsoWhenTheCallerIsCancelled) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  asio::cancellation_signal close;
  bool task_ended = false;
  bool ended_before_caller = false;
  bool caller_done = false;
  asio::co_spawn(
      strand,
      [](asio::any_io_executor executor, bool& ended, bool& in_time) -> asio::awaitable<void> {
        Connection connection(executor);
        BodyTask task(executor, read_body(connection, ended), [] {});
        asio::steady_timer answer(executor, asio::steady_timer::time_point::max());
        std::exception_ptr failure;
        try {
          co_await answer.async_wait(asio::use_awaitable);
        } catch (...) {
          failure = std::current_exception();
        }
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await task.stop();
        in_time = ended;
        if (failure)
          std::rethrow_exception(failure);
      }(strand, task_ended, ended_before_caller),
      asio::bind_cancellation_slot(close.slot(),
                                   [&](const std::exception_ptr&) { caller_done = true; }));
  io.poll();
  ASSERT_FALSE(task_ended);
  asio::post(strand, [&] { close.emit(asio::cancellation_type::terminal); });
  for (int i = 0; i < 200 && !caller_done; ++i)
    io.run_for(5ms);
  EXPECT_TRUE(caller_done);
  EXPECT_TRUE(ended_before_caller);
}

} // namespace
} // namespace ostrel::router::http
