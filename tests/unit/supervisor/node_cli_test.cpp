// The node's command line, its start-up checks in their order, and the child environment.

#include "lib/error.hpp"
#include "supervisor/node_cli.hpp"
#include "support/command.hpp"
#include "support/paths.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/wait.h>

namespace ostrel::supervisor {
namespace {

using Env = std::map<std::string, std::string>;

// Prepends a program path as the first word and answers environment lookups only from `env`, so
// the real process environment never reaches a test. Names not in the map read as unset.
ParseResult parse(std::vector<std::string> words, const Env& env = {}) {
  words.insert(words.begin(), "/usr/local/bin/ostrel_node");
  return parse_node_args(words, [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end())
      return std::nullopt;
    return it->second;
  });
}

// Option and value pairs, which with reads two at a time.
const std::vector<std::string> kRequired = {"--router-endpoint", "http://127.0.0.1:9000",
                                            "--node-id", "node-a"};

// The required options, less those that `extra` gives itself: an option may come only once.
std::vector<std::string> with(std::vector<std::string> extra, bool command = true) {
  std::vector<std::string> words;
  // Steps over names only. A required option is dropped when `extra` names it, so
  // with({"--node-token", "t"}) gives the endpoint, the node id, the token, and then "-- server
  // --port".
  for (std::size_t i = 0; i < kRequired.size(); i += 2)
    if (std::find(extra.begin(), extra.end(), kRequired[i]) == extra.end())
      words.insert(words.end(), {kRequired[i], kRequired[i + 1]});
  words.insert(words.end(), extra.begin(), extra.end());
  // Passing false leaves out the separator and command, for the case with no command.
  if (command)
    words.insert(words.end(), {"--", "server", "--port"});
  return words;
}

// Each malformed line must give no arguments, exit code 2 and usage text on the error stream.
// Integer options reject signs, hex and 4294967296, and an option may not repeat.
TEST(NodeCli, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      with({}, false),                                           // no command
      {"--router-endpoint", "http://r", "--node-id", "n", "--"}, // nothing after --
      with({"stray"}),                                           // a word before --
      with({"--no-such-option", "1"}),
      with({"--failure-threshold", "-1"}),
      with({"--failure-threshold", "0x10"}),
      with({"--failure-threshold", "4294967296"}),
      with({"--health-interval-seconds", "two"}),
      with({"--health-interval-seconds", "0x2"}),
      with({"--server-url", "http://h\xff/"}),
      {"--node-id", "n", "--", "server"},                // no endpoint anywhere
      {"--router-endpoint", "http://r", "--", "server"}, // no node identifier anywhere
      {"-x", "--", "server"},
      with({"--node-id", "n", "--node-id", "m"}), // an option given twice
      with({"--health-timeout-seconds", "1", "--health-timeout-seconds", "2"}),
  };
  for (const auto& words : cases) {
    auto result = parse(words);
    // The word count tells the cases apart in a failure message.
    EXPECT_FALSE(result.args) << words.size();
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("Usage: ostrel_node"), std::string::npos) << result.err;
  }
}

TEST(NodeCli, HelpShowsDefaultsAndVariablesButNeverTheToken) {
  for (const char* flag : {"--help", "-h"}) {
    // Environment values are shown in the help text next to their names. The token's name appears,
    // but its value must never be printed.
    auto result = parse({flag}, {{"OSTREL_ROUTER_ENDPOINT", "http://env-router:9000"},
                                 {"OSTREL_NODE_ID", "env-node"},
                                 {"OSTREL_NODE_TOKEN", "hidden-token"}});
    EXPECT_FALSE(result.args);
    // Help is a success: exit code 0, nothing on the error stream, and the text on standard
    // output.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.err.empty());
    const std::string& help = result.out;
    EXPECT_NE(help.find("Outbound control client and process supervisor for Ostrel Server"),
              std::string::npos);
    EXPECT_NE(help.find("OSTREL_ROUTER_ENDPOINT=http://env-router:9000"), std::string::npos);
    EXPECT_NE(help.find("OSTREL_NODE_ID=env-node"), std::string::npos);
    EXPECT_NE(help.find("OSTREL_NODE_TOKEN"), std::string::npos);
    EXPECT_EQ(help.find("hidden-token"), std::string::npos);
    EXPECT_NE(help.find("HEALTH_INTERVAL_SECONDS"), std::string::npos);
    EXPECT_NE(help.find("[default: 0.2]"), std::string::npos);
    EXPECT_NE(help.find("local health-check origin and default Python server host/port"),
              std::string::npos);
  }
}

TEST(NodeCli, DefaultsAndTheCommandAfterTheFirstSeparator) {
  // Everything after the first "--" is the child command word for word, including a later "--" and
  // a "--node-id" that would be an option before the separator.
  auto result = parse({"--router-endpoint", "http://r:1", "--node-id", "n", "--", "python3",
                       "--node-id", "x", "--", "-v"});
  ASSERT_TRUE(result.args) << result.err;
  const NodeArgs& args = *result.args;
  EXPECT_EQ(args.command, (std::vector<std::string>{"python3", "--node-id", "x", "--", "-v"}));
  EXPECT_EQ(args.node_id, "n");
  // The defaults: the server is reached on port 8000 of the loopback address, health is checked
  // every 2 s, the failure threshold is 3, jitter is 0.2 and reconnects are capped at 30 s.
  EXPECT_EQ(args.server_url, "http://127.0.0.1:8000/");
  EXPECT_EQ(args.health_interval_seconds, 2.0);
  EXPECT_EQ(args.failure_threshold, 3u);
  EXPECT_EQ(args.restart_jitter, 0.2);
  EXPECT_EQ(args.control_reconnect_max_delay_seconds, 30.0);
  EXPECT_FALSE(args.node_token);
}

TEST(NodeCli, EnvironmentFallbacksAndOptionsWinningOverThem) {
  const Env env = {{"OSTREL_ROUTER_ENDPOINT", "http://env:1"},
                   {"OSTREL_NODE_ID", "env-node"},
                   {"OSTREL_NODE_TOKEN", ""}};
  // With only a command given, the endpoint, node id and token all come from the environment.
  auto from_env = parse({"--", "server"}, env);
  ASSERT_TRUE(from_env.args) << from_env.err;
  EXPECT_EQ(from_env.args->router_endpoint, "http://env:1");
  EXPECT_EQ(from_env.args->node_id, "env-node");
  ASSERT_TRUE(from_env.args->node_token) << "an empty variable still counts";
  EXPECT_EQ(*from_env.args->node_token, "");

  // Options given on the command line win over the environment values.
  auto from_options = parse(with({"--node-token", "opt-token"}), env);
  ASSERT_TRUE(from_options.args);
  EXPECT_EQ(from_options.args->router_endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(from_options.args->node_id, "node-a");
  EXPECT_EQ(from_options.args->node_token, "opt-token");
  auto child =
      child_environment(*boost::urls::parse_uri("http://127.0.0.1:8000/"), *from_options.args);
  // In the child environment the router endpoint comes third, after the server host and port.
  EXPECT_EQ(child[2], (std::pair<std::string, std::string>{"OSTREL_ROUTER_ENDPOINT",
                                                           "http://127.0.0.1:9000"}));
}

// The host and port come from the server URL. IPv6 brackets are stripped, the host is lower-cased,
// and a missing port defaults by scheme: 443 for https and 80 for http.
TEST(NodeCli, ChildEnvironment) {
  struct Case {
    std::string server_url;
    std::string host;
    std::string port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/", "127.0.0.1", "8000"},
      {"http://[::1]:8000/", "::1", "8000"},
      {"https://Example.COM/", "example.com", "443"},
      {"http://localhost", "localhost", "80"},
  };
  for (const auto& c : cases) {
    auto result = parse(with({"--server-url", c.server_url}));
    ASSERT_TRUE(result.args);
    auto setup = prepare_node(*result.args);
    const process::Environment expected = {{"OSTREL_SERVER_HOST", c.host},
                                           {"OSTREL_SERVER_PORT", c.port},
                                           {"OSTREL_ROUTER_ENDPOINT", "http://127.0.0.1:9000"},
                                           {"OSTREL_NODE_ID", "node-a"}};
    EXPECT_EQ(setup.child_environment, expected) << c.server_url;
  }
  auto with_token = parse(with({"--node-token", "t0k"}));
  auto setup = prepare_node(*with_token.args);
  // The token is added as a fifth entry only when one is given.
  ASSERT_EQ(setup.child_environment.size(), 5u);
  EXPECT_EQ(setup.child_environment[4],
            (std::pair<std::string, std::string>{"OSTREL_NODE_TOKEN", "t0k"}));
  // With the other options at their defaults, the control link's heartbeat comes out as 2 s.
  EXPECT_EQ(setup.link.heartbeat, (lib::Duration{2, 0}));
}

// Parser failures get a "usage: " prefix so they cannot be mistaken for startup check messages. An
// empty string means every check passed.
std::string startup_error(const std::vector<std::string>& extra) {
  auto result = parse(with(extra));
  if (!result.args)
    return "usage: " + result.err;
  try {
    prepare_node(*result.args);
  } catch (const lib::Error& error) {
    return error.what();
  }
  return "";
}

// The first case has two faults, and the health timeout is reported over the bad server URL. Empty
// cases pass. A router endpoint must be an http or https origin, with a scheme in any case, a
// host, a port of at most 65535, and no path other than "/" and no query. The server URL must have
// no fragment and a port in range.
TEST(NodeCli, StartupChecksInTheirOrder) {
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
  const Case cases[] = {
      {{"--health-timeout-seconds", "0", "--server-url", "::bad"},
       "health timeout must be positive"},
      {{"--health-interval-seconds", "0"}, "health interval must be positive"},
      {{"--startup-grace-seconds", "-1"}, "startup grace must be non-negative"},
      {{"--stable-reset-seconds", "-0.5"}, "stable reset must be non-negative"},
      {{"--termination-grace-seconds", "-1"}, "termination grace must be non-negative"},
      {{"--restart-min-delay-seconds", "0"}, "minimum restart delay must be positive"},
      {{"--restart-max-delay-seconds", "nan"}, "maximum restart delay must be positive"},
      {{"--control-connect-timeout-seconds", "0"}, "control connect timeout must be positive"},
      {{"--control-reconnect-min-delay-seconds", "-1"},
       "minimum control reconnect delay must be positive"},
      {{"--control-reconnect-max-delay-seconds", "0"},
       "maximum control reconnect delay must be positive"},
      {{"--control-reconnect-min-delay-seconds", "5", "--control-reconnect-max-delay-seconds", "1"},
       "minimum reconnect delay cannot exceed maximum reconnect delay"},
      {{"--node-token", ""}, "node token cannot be empty"},
      {{"--router-endpoint", "http://r:1/path"}, "router endpoint must be an HTTP or HTTPS origin"},
      {{"--router-endpoint", "http://r:1/?q"}, "router endpoint must be an HTTP or HTTPS origin"},
      {{"--router-endpoint", "ftp://r:1"}, "router endpoint must be an HTTP or HTTPS origin"},
      {{"--router-endpoint", "localhost:9000"}, "router endpoint must be an HTTP or HTTPS origin"},
      {{"--router-endpoint", "127.0.0.1:9000"}, "router endpoint must be an HTTP or HTTPS origin"},
      {{"--router-endpoint", "http://127.0.0.1:100000"},
       "router endpoint must be an HTTP or HTTPS origin"},
      {{"--router-endpoint", "http://:9000"}, "router endpoint must be an HTTP or HTTPS origin"},
      {{"--router-endpoint", "http://127.0.0.1:65535"}, ""},
      {{"--server-url", "http://127.0.0.1:8000/#f"}, "server URL must be an HTTP origin"},
      {{"--server-url", "http://127.0.0.1:99999/"}, "server URL must be an HTTP origin"},
      {{"--server-url", "http://127.0.0.1:65536/"}, "server URL must be an HTTP origin"},
      {{"--server-url", "http://:8000/"}, "server URL must be an HTTP origin"},
      {{"--server-url", "http://127.0.0.1:65535/"}, ""},
      {{"--router-endpoint", "HTTPS://r"}, ""},
      {{"--router-endpoint", "http://r:1/"}, ""},
      {{"--startup-grace-seconds", "0", "--stable-reset-seconds", "0",
        "--termination-grace-seconds", "0"},
       ""},
  };
  // The first and last words identify the failing case.
  for (const auto& c : cases)
    EXPECT_EQ(startup_error(c.extra), c.error) << c.extra.front() << " " << c.extra.back();
  // The lifecycle settings are checked before the control link.
  EXPECT_NE(startup_error({"--restart-jitter", "2", "--router-endpoint", "ftp://r"}),
            "router endpoint must be an HTTP or HTTPS origin");
  // A zero failure threshold passes the parser and fails the lifecycle check.
  EXPECT_FALSE(startup_error({"--failure-threshold", "0"}).empty());
  // rfind with position 0 tests for a "usage" prefix, so this shows the failure comes from
  // prepare_node and not from the parser.
  EXPECT_NE(startup_error({"--failure-threshold", "0"}).rfind("usage", 0), 0u);
  // A text that is no URI at all fails with the parser's own message.
  const std::string not_a_uri = startup_error({"--router-endpoint", "http://r 1"});
  EXPECT_FALSE(not_a_uri.empty());
  EXPECT_NE(not_a_uri, "router endpoint must be an HTTP or HTTPS origin");
}

// Runs the built node binary through the shell under timeout, which kills it after 30 s. Each word
// is wrapped in single quotes and the error stream is merged into the captured output. Output is
// appended to `output`, and the exit code is returned.
int run_node(const std::vector<std::string>& words, std::string& output) {
  // Bounded: a node that starts when it should not must not hold the test up.
  std::string line = "timeout -s KILL 30 " + std::string(test::node_bin);
  for (const auto& w : words)
    line += " '" + w + "'";
  line += " 2>&1";
  const auto result = test::run_command(line);
  output += result.output;
  return result.exit_code;
}

TEST(NodeCli, TheProgramStartsNothingWhenItsArgumentsFail) {
  // Every case's child command would touch this marker, and its path is unique to this process.
  // Removing it first keeps a leftover file from failing the final check.
  const auto marker =
      std::filesystem::temp_directory_path() / ("ostrel-node-cli-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string output;
  };
  const std::vector<std::string> touch = {"--", "touch", marker.string()};
  auto words = [&](std::vector<std::string> front) {
    front.insert(front.end(), touch.begin(), touch.end());
    return front;
  };
  // Usage errors exit with 2 and startup check failures exit with 1, the latter with an "Error: "
  // prefix. The check that rejects the node id with a space is not pinned to a message here. A
  // repeated option fails with the parser's own wording.
  const Case cases[] = {
      {words({"--node-id", "n"}), 2, "Usage: ostrel_node"},
      {words({"--router-endpoint", "http://r:1", "--node-id", "bad id"}), 1, "Error: "},
      {words({"--router-endpoint", "ftp://r", "--node-id", "n"}), 1,
       "Error: router endpoint must be an HTTP or HTTPS origin"},
      {words({"--router-endpoint", "http://r:1", "--node-id", "n", "--server-url",
              "http://127.0.0.1:8000/#f"}),
       1, "Error: server URL must be an HTTP origin"},
      {words({"--router-endpoint", "http://r:1", "--node-id", "n", "--server-url",
              "http://127.0.0.1:99999/"}),
       1, "Error: server URL must be an HTTP origin"},
      {words({"--router-endpoint", "127.0.0.1:9000", "--node-id", "n"}), 1,
       "Error: router endpoint must be an HTTP or HTTPS origin"},
      {words({"--router-endpoint", "http://r:1", "--node-id", "n", "--node-id", "m"}), 2,
       "error: --node-id: At Most 1 required but received 2"},
      {{"--help"}, 0, "Usage: ostrel_node"},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(run_node(c.words, output), c.status) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
  // No case may have run its child command, so the marker must still be absent.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

} // namespace
} // namespace ostrel::supervisor
