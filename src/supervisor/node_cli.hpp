#pragma once
// The node's command line and the start-up steps that turn it into the settings of the
// lifecycle task and the control stream, and the Ostrel Server's environment.

#include "process/child_process.hpp"
#include "supervisor/router_link.hpp"
#include "supervisor/server_lifecycle_config.hpp"
#include "supervisor/supervisor_state.hpp"

#include <boost/url/url_view.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::supervisor {

struct NodeArgs {
  std::string router_endpoint;
  std::string node_id;
  std::optional<std::string> node_token;
  std::string server_url = "http://127.0.0.1:8000/";
  double health_interval_seconds = 2.0;
  double health_timeout_seconds = 1.0;
  std::uint32_t failure_threshold = 3;
  double startup_grace_seconds = 30.0;
  double stable_reset_seconds = 60.0;
  double termination_grace_seconds = 5.0;
  double restart_min_delay_seconds = 1.0;
  double restart_max_delay_seconds = 30.0;
  double restart_jitter = 0.2;
  double control_connect_timeout_seconds = 2.0;
  double control_reconnect_min_delay_seconds = 1.0;
  double control_reconnect_max_delay_seconds = 30.0;
  std::vector<std::string> command;
};

// Reads one environment variable: nothing when unset (an empty value is a value).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

struct ParseResult {
  std::optional<NodeArgs> args; // set when the node should start
  int exit_code = 0;            // otherwise: 0 after help, 2 after a usage error
  std::string out;              // help text
  std::string err;              // usage error with the usage line
};

// `argv` as the process got it, the program's name first.
ParseResult parse_node_args(const std::vector<std::string>& argv, const EnvLookup& env);

// OSTREL_SERVER_HOST (brackets removed), OSTREL_SERVER_PORT (the scheme's default when the
// URL names none), OSTREL_ROUTER_ENDPOINT, OSTREL_NODE_ID and, with a token, OSTREL_NODE_TOKEN.
process::Environment child_environment(const boost::urls::url_view& server_url,
                                       const NodeArgs& args);

struct NodeSetup {
  SupervisorState state;
  ServerLifecycleConfig lifecycle;
  RouterLinkConfig link;
  process::Environment child_environment;
};

// The checks after the command line, in their fixed order; throws lib::Error with the first
// failing one's text. Starts nothing.
NodeSetup prepare_node(const NodeArgs& args);

} // namespace ostrel::supervisor
