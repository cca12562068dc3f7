#pragma once
// One connection attempt of the control stream, and the stream of status messages it sends.

#include "lib/async/watch.hpp"
#include "lib/duration.hpp"
#include "proto/grpc/client_call.hpp"
#include "supervisor/backoff.hpp"
#include "supervisor/router_link.hpp"
#include "supervisor/supervisor_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::supervisor {

inline constexpr std::string_view INVALID_METADATA_ERROR = "failed to parse metadata value";

// "Bearer <token>", or nothing when the text cannot travel as a header value (a control
// byte other than tab).
std::optional<std::string> bearer_value(const std::string& token);

// Connects, opens ConnectSupervisor and keeps it until it fails; returns the error that ended
// it (its own message, for the log). Resets `backoff` when the router acknowledges. Runs on
// the caller's strand.
boost::asio::awaitable<std::string>
run_control_attempt(const ChannelEndpoint& channel, const SupervisorState& state,
                    const std::string& router_endpoint,
                    const std::optional<std::string>& node_token, lib::Duration heartbeat,
                    Backoff& backoff);

// Sends a snapshot at once, then on every heartbeat and every change seen on `changes`
// (changes made while a send waits coalesce into one snapshot). Never ends by itself; when
// the call is over it waits until cancelled.
boost::asio::awaitable<void> status_stream(grpc::ClientCall& call, SupervisorState state,
                                           lib::WatchReceiver<std::uint64_t> changes,
                                           lib::Duration heartbeat);

} // namespace ostrel::supervisor
