#pragma once
// An executor kept by an object that lives for hours per stream (a data slot's halves, its
// parked answer): a router worker's plain io_context executor is held as itself, in 16
// bytes instead of an any_io_executor's 56; any other one (a test server's strand) is held
// apart, as it is.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <variant>

namespace ostrel::lib {

class CompactExecutor {
public:
  using IoExecutor = boost::asio::io_context::executor_type;

  explicit CompactExecutor(const boost::asio::any_io_executor& executor) : held_(held(executor)) {}

  // Calls `f` with the executor as its own type: posting, spawning and binding to a plain
  // one then copy no type-erased executor.
  template <class F> decltype(auto) visit(F&& f) const {
    if (const auto* io = std::get_if<IoExecutor>(&held_))
      return f(*io);
    return f(*std::get<Other>(held_));
  }

private:
  using Other = std::unique_ptr<boost::asio::any_io_executor>;
  static std::variant<IoExecutor, Other> held(const boost::asio::any_io_executor& executor) {
    if (const auto* io = executor.target<IoExecutor>())
      return *io;
    return std::make_unique<boost::asio::any_io_executor>(executor);
  }

  std::variant<IoExecutor, Other> held_;
};

} // namespace ostrel::lib
