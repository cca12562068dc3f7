#pragma once
// The node's hold on its server's whole process tree. The node is made a child subreaper
// once, so that descendants orphaned below it are re-parented to it; a ProcessTree then finds
// every living descendant through /proc and signals each through a pidfd that was opened
// before its parent link was checked, so a reused process id is never signalled.
// Only the lifecycle task uses a tree; signal() is synchronous.

#include "process/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace ostrel::process {

inline constexpr std::chrono::seconds DESCENDANT_EXIT_TIMEOUT{5};
inline constexpr std::chrono::milliseconds DESCENDANT_POLL_INTERVAL{10};

// Makes the node a child subreaper for the rest of its life and checks that pidfds work.
// Throws std::system_error with the operating system's error.
void adopt_server_descendants();

class ProcessTree {
public:
  // Throws std::system_error when the server's pidfd cannot be opened.
  explicit ProcessTree(std::uint32_t pid);
  ProcessTree(ProcessTree&&) noexcept = default;
  ProcessTree& operator=(ProcessTree&&) = delete;
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  // A last SIGKILL pass over whatever is still there; its errors are ignored.
  ~ProcessTree();

  // Sends the signal to every living descendant, deepest first. In subreaper mode the walk
  // starts at the node itself, so the server (while it lives) and adopted orphans are
  // targets too. Returns whether anything was found. Throws std::system_error.
  bool signal(int signal_number) const;

  std::uint32_t pid() const { return pid_; }
  bool subreaper() const { return subreaper_; }

private:
  std::shared_ptr<const UniqueFd> pidfd_;
  std::uint32_t pid_;
  bool subreaper_;
};

// Reaps orphans adopted by the subreaper as they exit, on every SIGCHLD, until cancelled;
// never reaps a child that a ChildProcess handle waits for. Never fails.
boost::asio::awaitable<void> reap_adopted_orphans();

// SIGKILL passes every DESCENDANT_POLL_INTERVAL until one finds nothing. Throws lib::Error
// "server descendants did not exit; refusing to restart alongside them" when something is
// still found after DESCENDANT_EXIT_TIMEOUT, or the walk's std::system_error.
boost::asio::awaitable<void> reap_server_descendants(const ProcessTree& tree);

} // namespace ostrel::process
