#pragma once
// A child process started clean, in its own process group, and watched through its pidfd:
// the pidfd turning readable means the child has exited, and only this handle ever waits for
// that one child (never waitpid(-1)).

#include "process/exit_status.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::process {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Raises the node's soft limit of open descriptors to its hard limit, once; children started
// afterwards get the limit the node was started with.
void raise_descriptor_limit();

// Reaps every child of the node that has exited and that no ChildProcess started: orphans
// adopted as the subreaper. A ChildProcess's own child is left to its handle.
void reap_adopted_children();

class ChildProcess {
public:
  // Runs command[0] (searched on PATH when it holds no slash) with the other words as its
  // arguments and the node's environment plus `extra` (a pair replaces an inherited variable
  // of the same name). The child gets /dev/null as standard input, shares standard output and
  // error, leads a new process group, starts with every signal at its default action and an
  // empty signal mask, and inherits no other descriptor (fork and exec, so that no "ignore"
  // setting survives). Throws std::system_error with the
  // operating system's error when it cannot be started.
  static ChildProcess spawn(const boost::asio::any_io_executor& executor,
                            const std::vector<std::string>& command, const Environment& extra);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that still runs is killed with SIGKILL and, if it dies promptly, reaped.
  ~ChildProcess();

  // The process id until the child has been waited for.
  std::optional<std::uint32_t> id() const { return pid_; }

  // Sends a signal to the child alone; ESRCH is ignored. Throws std::system_error.
  void signal(int signal_number);
  void kill() { signal(SIGKILL); }

  // The exit status when the child has exited (reaping it), else nothing. Throws
  // std::system_error.
  std::optional<ExitStatus> try_wait();

  // Waits for the child to exit and reaps it. Cancellable; throws std::system_error.
  boost::asio::awaitable<ExitStatus> wait();

private:
  ChildProcess(boost::asio::posix::stream_descriptor pidfd, std::uint32_t pid);

  boost::asio::posix::stream_descriptor pidfd_;
  std::optional<std::uint32_t> pid_;
  std::optional<ExitStatus> status_;
};

} // namespace ostrel::process
