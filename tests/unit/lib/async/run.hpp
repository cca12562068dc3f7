#pragma once
// Runs an io_context on a few threads with a deadline; tests check their own completion flags.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace ostrel::lib::test {

inline void run_threads(boost::asio::io_context& ioc, int threads,
                        std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] { ioc.run_until(deadline); });
  for (auto& thread : pool)
    thread.join();
}

} // namespace ostrel::lib::test
