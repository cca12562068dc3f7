#pragma once
// An executor kept by an object that lives for hours per stream (a data slot's halves, its
// parked answer): a router worker's plain io_context executor is held as itself, in 16
// bytes instead of an any_io_executor's 56; any other one (a test server's strand) is held
// apart, as it is.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

namespace ostrel::lib {

class CompactExecutor {
public:
  using IoExecutor = boost::asio::io_context::executor_type;

  explicit CompactExecutor(const boost::asio::any_io_executor& executor) {
    if (const auto* io = executor.target<IoExecutor>())
      io_.emplace(*io);
    else
      other_ = std::make_unique<boost::asio::any_io_executor>(executor);
  }

  // Calls `f` with the executor as its own type: posting, spawning and binding to a plain
  // one then copy no type-erased executor.
  template <class F> decltype(auto) visit(F&& f) const {
    if (io_)
      return f(*io_);
    return f(*other_);
  }

private:
  std::optional<IoExecutor> io_;
  std::unique_ptr<boost::asio::any_io_executor> other_;
};

} // namespace ostrel::lib
