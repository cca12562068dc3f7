#pragma once
// Whether an executor runs the calling thread now, for code that may then skip a post.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <type_traits>

namespace ostrel::lib {

// True when the caller already runs on `executor` (for a strand: this thread is inside it).
// Inside an any_io_executor only a strand of an io_context or its plain executor is
// recognised; any other one (also one that tracks outstanding work) gives false, and the
// caller takes its posted path.
template <class Executor> bool runs_here(const Executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    if (const auto* strand = executor.template target<boost::asio::strand<IoExecutor>>())
      return strand->running_in_this_thread();
    if (const auto* plain = executor.template target<IoExecutor>())
      return plain->running_in_this_thread();
    return false;
  } else if constexpr (requires { executor.running_in_this_thread(); }) {
    return executor.running_in_this_thread();
  } else {
    return false;
  }
}

} // namespace ostrel::lib
