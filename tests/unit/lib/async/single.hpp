#pragma once
// Single-threaded helpers for the semantic tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

namespace ostrel::lib::test {

// Runs `body` as a coroutine on a fresh io_context and reports whether it finished.
template <class F> bool run_single(F body) {
  boost::asio::io_context ioc;
  bool done = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        co_await body();
        done = true;
      },
      [](std::exception_ptr error) {
        if (error)
          std::rethrow_exception(error);
      });
  ioc.run_for(std::chrono::seconds(10));
  return done;
}

inline boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace ostrel::lib::test
