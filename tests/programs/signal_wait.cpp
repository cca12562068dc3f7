// Waits for a stop signal, then reports on stdout and stays alive until stdin ends, so a test
// can send a second signal meanwhile.

#include "lib/shutdown_signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

int main() {
  boost::asio::io_context ioc;
  bool stopped = false;
  boost::asio::co_spawn(ioc, ostrel::lib::shutdown_signal(), [&](std::exception_ptr error) {
    if (error)
      std::rethrow_exception(error);
    stopped = true;
    std::cout << "stopping" << std::endl;
  });
  // Runs after the coroutine has installed its handlers and suspended.
  boost::asio::post(ioc, [] { std::cout << "ready" << std::endl; });
  ioc.run();
  if (!stopped)
    return 2;
  std::string line;
  std::getline(std::cin, line);
  std::cout << "done" << std::endl;
  return 0;
}
