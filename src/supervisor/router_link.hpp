#pragma once
// Settings of the node's control link to the router, and the channel endpoint made from them.

#include "lib/duration.hpp"
#include "lib/h2/client_connection.hpp"
#include "proto/grpc/client_call.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::supervisor {

inline constexpr std::chrono::seconds CONTROL_KEEPALIVE_INTERVAL{15};
inline constexpr std::chrono::seconds CONTROL_KEEPALIVE_TIMEOUT{5};
inline constexpr std::string_view CONNECT_SUPERVISOR_PATH =
    "/ostrel.gateway.v1.RouterGateway/ConnectSupervisor";

struct RouterLinkConfig {
  std::string router_endpoint;           // http or https origin
  std::optional<std::string> node_token; // absent: no "authorization" is sent
  lib::Duration heartbeat{2, 0};
  lib::Duration connect_timeout{2, 0};
  lib::Duration reconnect_min_delay{1, 0};
  lib::Duration reconnect_max_delay{30, 0};

  // Throws lib::Error with the first failing check's text (the URI parser's own message for
  // a text that is no URI).
  void validate() const;
};

struct ChannelEndpoint {
  h2::ClientEndpoint endpoint;
  h2::ClientOptions options;
  grpc::CallTarget target;
};

// The parsed endpoint with the control connection's settings. Throws lib::Error with the URI
// parser's message.
ChannelEndpoint make_channel_endpoint(const RouterLinkConfig& config);

} // namespace ostrel::supervisor
