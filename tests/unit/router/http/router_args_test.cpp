/*
 * Tests parse_args, the router's command-line parser, along with parse_listen_address and
 * display_endpoint. The parse helper builds an argv with a program path in front and passes an
 * optional environment token. Each test inspects the ParsedArgs result: args on success, or
 * otherwise the exit code and the stdout and stderr text. The cases cover defaults, value syntax,
 * the option token winning over the environment token, usage errors that exit with 2, help that
 * exits with 0 on stdout, and which host strings are accepted as listen addresses.
 */
#include "router/http/router_args.hpp"

#include <gtest/gtest.h>

namespace ostrel::router::http {
namespace {

// words is taken by value and gets the program name inserted before any c_str pointer is taken, so
// every pointer in argv stays valid for the parse_args call.
ParsedArgs parse(std::vector<std::string> words, const char* env_token = nullptr) {
  words.insert(words.begin(), "/opt/bin/ostrel_router");
  std::vector<const char*> argv;
  for (const auto& w : words)
    argv.push_back(w.c_str());
  return parse_args(static_cast<int>(argv.size()), argv.data(), env_token);
}

TEST(RouterArgs, Defaults) {
  const auto parsed = parse({});
  ASSERT_TRUE(parsed.args);
  const Args& a = *parsed.args;
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 9000);
  EXPECT_EQ(a.status_check_interval_seconds, 1.0);
  EXPECT_EQ(a.max_status_age_seconds, 5.0);
  EXPECT_EQ(a.node_retention_seconds, 600.0);
  EXPECT_EQ(a.unhealthy_threshold, 3u);
  EXPECT_EQ(a.recovery_threshold, 2u);
  EXPECT_EQ(a.queue_wait_timeout_seconds, 1800.0);
  EXPECT_EQ(a.max_queued_requests, 1024u);
  EXPECT_EQ(a.max_request_bytes, 268435456u);
  EXPECT_FALSE(a.node_token);
}

TEST(RouterArgs, ValuesAndToken) {
  // Exercises a bracketed IPv6 host, port 0, the "--name=value" form, exponent notation (1e1 gives
  // 10.0), a negative timeout and the largest 64-bit byte count. The token from the option is
  // chosen over the one from the environment.
  const auto parsed =
      parse({"--host", "[::1]", "--port", "0", "--status-check-interval-seconds=0.25",
             "--max-status-age-seconds", "1e1", "--queue-wait-timeout-seconds=-1",
             "--max-request-bytes", "18446744073709551615", "--node-token", "from-option"},
            "from-env");
  ASSERT_TRUE(parsed.args) << parsed.err;
  EXPECT_EQ(parsed.args->host, "[::1]");
  EXPECT_EQ(parsed.args->port, 0);
  EXPECT_EQ(parsed.args->status_check_interval_seconds, 0.25);
  EXPECT_EQ(parsed.args->max_status_age_seconds, 10.0);
  EXPECT_EQ(parsed.args->queue_wait_timeout_seconds, -1.0);
  EXPECT_EQ(parsed.args->max_request_bytes, 18446744073709551615ull);
  EXPECT_EQ(parsed.args->node_token, "from-option");

  // Without the option the environment token is used. An empty token, from either source, is kept
  // as an empty string rather than treated as absent; parsing does not reject it.
  EXPECT_EQ(parse({}, "from-env").args->node_token, "from-env");
  EXPECT_EQ(parse({}, "").args->node_token, "");
  EXPECT_EQ(parse({"--node-token", ""}).args->node_token, "");
  // nan and inf parse as ordinary floating values, because parsing applies no range check to these
  // durations.
  const auto nan = parse({"--status-check-interval-seconds", "nan"});
  ASSERT_TRUE(nan.args);
  EXPECT_TRUE(std::isnan(nan.args->status_check_interval_seconds));
  EXPECT_TRUE(std::isinf(parse({"--node-retention-seconds", "inf"}).args->node_retention_seconds));
}

TEST(RouterArgs, UsageErrorsExitTwo) {
  // Ports must be plain decimal in 0–65535, with no sign, hex or leading space, and may be given
  // only once. An option may not lack its value. 4294967296 is one past the 32-bit range and
  // 18446744073709551616 one past the 64-bit range. Integers reject fractions and durations reject
  // words or units. Unknown options, -p, --version, positional words and host or token values of
  // stray high bytes are all refused.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port=-1"},
      {"--port", "0x10"},
      {"--port", " 80"},
      {"--port", "80", "--port", "81"},
      {"--port"},
      {"--unhealthy-threshold", "4294967296"},
      {"--max-queued-requests", "18446744073709551616"},
      {"--max-request-bytes", "1.5"},
      {"--status-check-interval-seconds", "soon"},
      {"--status-check-interval-seconds", "1s"},
      {"--no-such-option"},
      {"-p", "1"},
      {"--version"},
      {"positional"},
      {"--host", "\xff"},
      {"--node-token", "\xc3"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const auto parsed = parse(words);
    EXPECT_FALSE(parsed.args);
    EXPECT_EQ(parsed.exit_code, 2);
    // Usage errors write nothing to stdout; the usage text goes to stderr.
    EXPECT_TRUE(parsed.out.empty());
    EXPECT_NE(parsed.err.find("Usage: ostrel_router [OPTIONS]"), std::string::npos) << parsed.err;
  }
}

TEST(RouterArgs, HelpOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    // The token is passed through the environment so that the check below can confirm help never
    // echoes it.
    const auto parsed = parse({flag}, "secret-token-value");
    EXPECT_FALSE(parsed.args);
    EXPECT_EQ(parsed.exit_code, 0);
    EXPECT_TRUE(parsed.err.empty());
    const auto& help = parsed.out;
    EXPECT_NE(help.find("HTTP and outbound-node gRPC router for a Ostrel cohort"),
              std::string::npos);
    // Each option is listed with its default. The token option has none and is shown next to the
    // name of the OSTREL_NODE_TOKEN environment variable.
    for (const char* shown : {"--host HOST=127.0.0.1", "--port PORT=9000",
                              "--status-check-interval-seconds STATUS_CHECK_INTERVAL_SECONDS=1",
                              "--max-status-age-seconds MAX_STATUS_AGE_SECONDS=5",
                              "--node-retention-seconds NODE_RETENTION_SECONDS=600",
                              "--unhealthy-threshold UNHEALTHY_THRESHOLD=3",
                              "--recovery-threshold RECOVERY_THRESHOLD=2",
                              "--queue-wait-timeout-seconds QUEUE_WAIT_TIMEOUT_SECONDS=1800",
                              "--max-queued-requests MAX_QUEUED_REQUESTS=1024",
                              "--max-request-bytes MAX_REQUEST_BYTES=268435456",
                              "--node-token NODE_TOKEN", "OSTREL_NODE_TOKEN"}) {
      EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
    }
    EXPECT_EQ(help.find("secret-token-value"), std::string::npos);
  }
}

TEST(ListenAddress, Table) {
  struct Row {
    const char* host;
    std::uint16_t port;
    const char* shown; // nullptr: refused
  };
  // Accepted hosts are dotted-quad IPv4 and bracketed IPv6 literals, including a numeric zone
  // index; the display form keeps the brackets and appends ":port". Refused: bare IPv6, names, a
  // host with its own port, short or zero-padded IPv4, leading space, named or empty zones,
  // bracketed IPv4 and empty text.
  const std::vector<Row> rows = {
      {"127.0.0.1", 9000, "127.0.0.1:9000"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"[::1]", 9000, "[::1]:9000"},
      {"[::]", 80, "[::]:80"},
      {"[fe80::1%2]", 80, "[fe80::1%2]:80"},
      {"::1", 9000, nullptr},
      {"localhost", 9000, nullptr},
      {"[localhost]", 9000, nullptr},
      {"127.0.0.1:80", 9000, nullptr},
      {"[::1]:80", 9000, nullptr},
      {"127.1", 9000, nullptr},
      {"01.2.3.4", 9000, nullptr},
      {" 127.0.0.1", 9000, nullptr},
      {"[fe80::1%eth0]", 80, nullptr},
      {"[fe80::1%]", 80, nullptr},
      {"[127.0.0.1]", 80, nullptr},
      {"", 80, nullptr},
      {"bad", 80, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    const auto endpoint = parse_listen_address(row.host, row.port);
    if (row.shown == nullptr) {
      EXPECT_FALSE(endpoint);
    } else {
      ASSERT_TRUE(endpoint);
      EXPECT_EQ(display_endpoint(*endpoint), row.shown);
    }
  }
}

} // namespace
} // namespace ostrel::router::http
