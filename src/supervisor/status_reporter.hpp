#pragma once
// The node's outbound control stream: one ConnectSupervisor call to the router kept open for
// the node's whole life, carrying status snapshots, reconnected with backoff after failures.

#include "lib/async/watch.hpp"
#include "proto/messages.hpp"
#include "supervisor/router_link.hpp"
#include "supervisor/supervisor_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace ostrel::supervisor {

// The status to send now: the stored record with the state's node identifier and supervisor
// instance, and the age of the last good probe (the largest value when there was none).
proto::SupervisorStatus status_snapshot(const SupervisorState& state);

// Ends with success when the shutdown flag turns true or its sender is gone; throws only when
// the settings are invalid. Runs on a strand of its own.
boost::asio::awaitable<void> run_status_reporter(SupervisorState state, RouterLinkConfig config,
                                                 lib::WatchReceiver<bool> shutdown);

} // namespace ostrel::supervisor
