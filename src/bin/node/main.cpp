// ostrel_node: runs the Ostrel Server as its child, probes it, restarts it when it fails and
// reports its status to the router over the control stream, until SIGTERM or Ctrl-C.

#include "lib/async/watch.hpp"
#include "lib/error.hpp"
#include "lib/log.hpp"
#include "lib/shutdown_signal.hpp"
#include "process/child_process.hpp"
#include "process/process_tree.hpp"
#include "supervisor/node_cli.hpp"
#include "supervisor/server_lifecycle.hpp"
#include "supervisor/status_reporter.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace ostrel;

namespace {

using FlagSender = std::shared_ptr<lib::WatchSender<bool>>;

// Waits for the first SIGTERM or Ctrl-C, then raises the flag that both working tasks watch
// through their receivers.
asio::awaitable<void> signal_task(FlagSender flag) {
  co_await lib::shutdown_signal();
  flag->send(true);
}

// How the two working tasks ended.
struct Outcomes {
  // The handlers write these fields from io threads while body waits on its own thread, so every
  // access goes through the mutex.
  std::mutex mutex;
  std::condition_variable changed;
  bool ended[2] = {false, false};
  std::exception_ptr error[2];

  // Builds the co_spawn completion handler for task 0 (the server lifecycle) or task 1 (the status
  // reporter). The stored exception is null when the task ended normally.
  auto handler(int task) {
    return [this, task](std::exception_ptr failure) {
      std::lock_guard lock(mutex);
      ended[task] = true;
      error[task] = failure;
      changed.notify_all();
    };
  }
};

// Runs on the calling thread and blocks until both tasks have ended; the tasks themselves run on
// the io threads.
void body(asio::io_context& io, supervisor::NodeSetup setup, std::vector<std::string> command) {
  auto [sender, receiver] = lib::make_watch(false);
  auto flag = std::make_shared<lib::WatchSender<bool>>(std::move(sender));
  Outcomes outcomes;

  // Armed before the server can start: a SIGTERM that comes early must stop it in order
  // rather than end the node by the default action. A failure stays signal_task's.
  try {
    lib::install_shutdown_handlers();
  } catch (const lib::Error&) {
  }
  asio::co_spawn(asio::make_strand(io), signal_task(flag), asio::detached);
  asio::co_spawn(asio::make_strand(io),
                 supervisor::run_server_lifecycle(setup.state, setup.lifecycle, std::move(command),
                                                  std::move(setup.child_environment), receiver),
                 outcomes.handler(0));
  asio::co_spawn(asio::make_strand(io),
                 supervisor::run_status_reporter(setup.state, setup.link, receiver),
                 outcomes.handler(1));

  std::unique_lock lock(outcomes.mutex);
  // Whichever task ends first raises the shutdown flag, so the other task stops too; the second
  // wait then lets both finish.
  outcomes.changed.wait(lock, [&] { return outcomes.ended[0] || outcomes.ended[1]; });
  lock.unlock();
  flag->send(true);
  lock.lock();
  outcomes.changed.wait(lock, [&] { return outcomes.ended[0] && outcomes.ended[1]; });
  // Only one failure is rethrown: the lifecycle's ahead of the reporter's.
  for (auto& failure : outcomes.error) {
    if (failure)
      std::rethrow_exception(failure);
  }
}

int run(const supervisor::NodeArgs& args) {
  // Steps before any task: become the subreaper, then check every setting.
  process::adopt_server_descendants();
  process::raise_descriptor_limit();
  supervisor::NodeSetup setup = supervisor::prepare_node(args);

  // Built inside an optional, so that a failure to construct the context is reported as a runtime
  // failure before the process aborts.
  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::exception& error) {
    std::cerr << "Failed building the Runtime: " << error.what() << std::endl;
    std::abort();
  }
  auto guard = asio::make_work_guard(*io);
  // Uses at least two threads, even when hardware_concurrency reports 0 or 1.
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i)
    threads.emplace_back([&io] { io->run(); });
  std::exception_ptr failure;
  try {
    body(*io, std::move(setup), args.command);
  } catch (...) {
    failure = std::current_exception();
  }
  // Releasing the guard and stopping the context lets every run() return. The threads are joined
  // before io is destroyed, and before any failure from body is rethrown.
  guard.reset();
  io->stop();
  for (auto& thread : threads)
    thread.join();
  if (failure)
    std::rethrow_exception(failure);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed socket or pipe fails with an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  log::init_tracing();
  const std::vector<std::string> words(argv, argv + argc);
  auto parsed = supervisor::parse_node_args(words, supervisor::process_env);
  // With no args, the parser's output and exit code are returned unchanged, as for help or a bad
  // option.
  if (!parsed.args) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(stdout);
    return parsed.exit_code;
  }
  try {
    return run(*parsed.args);
  } catch (const std::exception& error) {
    std::cerr << "Error: " << lib::error_chain(error) << std::endl;
    return 1;
  }
}
