#pragma once
// The lifecycle task: keeps one Ostrel Server running as the node's child, probes its health,
// restarts it with jittered backoff after it exits or fails its probes, clears its process
// tree before every start, and stops it when the shutdown flag turns true.

#include "lib/async/watch.hpp"
#include "lib/duration.hpp"
#include "process/child_process.hpp"
#include "process/process_tree.hpp"
#include "supervisor/server_lifecycle_config.hpp"
#include "supervisor/supervisor_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::supervisor {

// Runs until the shutdown flag reads true (or its senders are gone), then stops the server,
// waiting for it without a time limit, and returns. Throws when the settings are invalid, the
// server cannot be started (the operating system's error), its process tree cannot be handled
// or stopping it fails. Expects the node to be a child subreaper already. Runs on a strand
// of its own.
boost::asio::awaitable<void> run_server_lifecycle(SupervisorState state,
                                                  ServerLifecycleConfig config,
                                                  std::vector<std::string> command,
                                                  process::Environment child_environment,
                                                  lib::WatchReceiver<bool> shutdown);

// Starts the server: the first word is the program, the environment is the node's plus the
// pairs given. Throws std::system_error with the operating system's error.
process::ChildProcess spawn_server(const boost::asio::any_io_executor& executor,
                                   const std::vector<std::string>& command,
                                   const process::Environment& child_environment);

// SIGTERM to the server alone, then waits: without a grace for as long as it takes; with one,
// at most that long (zero: one check), after which the tree and the server get SIGKILL.
// Then clears the server's descendants. Await it on a strand.
boost::asio::awaitable<void> terminate_server(process::ChildProcess& child,
                                              const process::ProcessTree& tree,
                                              std::optional<lib::Duration> grace);

} // namespace ostrel::supervisor
