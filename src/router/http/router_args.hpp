#pragma once
// The router's command line and the listen address it names.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::router::http {

struct Args {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9000;
  double status_check_interval_seconds = 1.0;
  double max_status_age_seconds = 5.0;
  double node_retention_seconds = 600.0;
  std::uint32_t unhealthy_threshold = 3;
  std::uint32_t recovery_threshold = 2;
  double queue_wait_timeout_seconds = 1800.0;
  std::uint64_t max_queued_requests = 1024;
  std::uint64_t max_request_bytes = 268'435'456;
  std::optional<std::string> node_token;
};

// The parser's verdict: the arguments, or what to print and the exit status (0 after help,
// 2 for a usage error).
struct ParsedArgs {
  std::optional<Args> args;
  int exit_code = 0;
  std::string out; // for standard output (help)
  std::string err; // for standard error (usage errors)
};

// `env_token` is the value of OSTREL_NODE_TOKEN, null when unset; an empty value counts as a
// given, empty token. The option beats the variable.
ParsedArgs parse_args(int argc, const char* const* argv, const char* env_token);

// "<host>:<port>" as a socket address: an IPv4 literal, or an IPv6 literal in brackets with
// an optional numeric "%scope". Names are never resolved. Empty when the text is not one.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view host,
                                                                   std::uint16_t port);

// "127.0.0.1:9000", "[::1]:9000", a scope as its number: "[fe80::1%2]:80".
std::string display_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

} // namespace ostrel::router::http
