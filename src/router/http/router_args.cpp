/*
 * Turns the router's command line into Args. CLI11 only gathers each option as raw text; this code
 * converts and checks every value itself, so the number formats, empty values and error messages
 * are its own. parse_args yields either the arguments or the text to print with an exit status,
 * and falls back to the environment's token when no option gives one. parse_listen_address and
 * display_endpoint convert between host text and a socket endpoint, with an optional numeric IPv6
 * scope.
 */
#include "router/http/router_args.hpp"

#include "lib/node_id.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

namespace ostrel::router::http {

namespace {

// Plain decimal digits only: no sign, no base prefix, no spaces.
template <class T> bool to_unsigned(const std::string& text, T& out) {
  // The digit scan refuses signs, spaces and prefixes before from_chars runs; from_chars then
  // reports a value too wide for T, e.g. "70000" for a uint16_t fails as out of range.
  if (text.empty())
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Decimal or exponent notation, "nan" and "inf" included (the duration checks refuse them).
bool to_seconds(const std::string& text, double& out) {
  // The sign is removed by hand because floating-point from_chars accepts a leading '-' but never
  // '+'; after one sign a second, as in "+-5" or "--5", is refused.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '-' || digits.front() == '+')
    return false;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Trailing text such as "5s" leaves end short of the last character and is refused.
  if (end != digits.data() + digits.size())
    return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero: both still reach the range checks.
    out = std::isinf(out) || out > 1 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  // The sign goes back on after parsing, so "-2.5" gives -2.5 and "+2.5" gives 2.5.
  if (negative)
    out = -out;
  return true;
}

std::string shortest(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

// Help and usage text use the last path component of argv[0], e.g. "bin/router" gives "router"; a
// missing argv[0] or a path ending in '/' falls back to "ostrel_router".
std::string program_name(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr)
    return "ostrel_router";
  std::string_view path = argv[0];
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  return std::string(path.empty() ? "ostrel_router" : path);
}

} // namespace

ParsedArgs parse_args(int argc, const char* const* argv, const char* env_token) {
  // These defaults only feed the values shown in the help; the returned arguments start from a
  // separate default Args further down.
  const Args defaults;
  const std::string name = program_name(argc, argv);
  CLI::App app("ostrel router\nHTTP and outbound-node gRPC router for a Ostrel cohort", name);

  // Each option is kept as raw text beside its option so that count() can tell whether it was
  // given, and the text is converted later by code of its own.
  struct Raw {
    std::string value;
    CLI::Option* option = nullptr;
  };
  std::string host;
  Raw port, status_check, max_age, retention, unhealthy, recovery, queue_wait, max_queued,
      max_bytes;
  std::string token;

  const auto add = [&](const char* flag, const char* value_name, std::string& target,
                       std::string shown) {
    return app.add_option(flag, target)->type_name(value_name)->default_str(std::move(shown));
  };
  CLI::Option* host_option = add("--host", "HOST", host, defaults.host);
  port.option = add("--port", "PORT", port.value, std::to_string(defaults.port));
  status_check.option = add("--status-check-interval-seconds", "STATUS_CHECK_INTERVAL_SECONDS",
                            status_check.value, shortest(defaults.status_check_interval_seconds));
  max_age.option = add("--max-status-age-seconds", "MAX_STATUS_AGE_SECONDS", max_age.value,
                       shortest(defaults.max_status_age_seconds));
  retention.option = add("--node-retention-seconds", "NODE_RETENTION_SECONDS", retention.value,
                         shortest(defaults.node_retention_seconds));
  unhealthy.option = add("--unhealthy-threshold", "UNHEALTHY_THRESHOLD", unhealthy.value,
                         std::to_string(defaults.unhealthy_threshold));
  recovery.option = add("--recovery-threshold", "RECOVERY_THRESHOLD", recovery.value,
                        std::to_string(defaults.recovery_threshold));
  queue_wait.option = add("--queue-wait-timeout-seconds", "QUEUE_WAIT_TIMEOUT_SECONDS",
                          queue_wait.value, shortest(defaults.queue_wait_timeout_seconds));
  max_queued.option = add("--max-queued-requests", "MAX_QUEUED_REQUESTS", max_queued.value,
                          std::to_string(defaults.max_queued_requests));
  max_bytes.option = add("--max-request-bytes", "MAX_REQUEST_BYTES", max_bytes.value,
                         std::to_string(defaults.max_request_bytes));
  // The variable is named in the help but read below, never shown: an empty value counts.
  CLI::Option* token_option =
      app.add_option("--node-token", token, "[env: OSTREL_NODE_TOKEN]")->type_name("NODE_TOKEN");

  ParsedArgs result;
  // usage_error both fills result and returns it; the number lambda calls it only to fill result
  // and reports failure through its bool.
  const auto usage_error = [&](const std::string& message) {
    result.exit_code = 2;
    result.err = "error: " + message + "\n\nUsage: " + name + " [OPTIONS]\n\nFor more " +
                 "information, try '--help'.\n";
    return result;
  };

  // The parser refuses "--name=" with nothing after the "=": it is the option with an empty
  // value, as "--name ''" is. (The parser takes its arguments last first.)
  std::vector<std::string> arguments;
  // Example: "--host=" becomes "--host" followed by an empty argument; since the list is built in
  // reverse, the empty string is pushed first. Only a final, sole '=' splits the argument, so
  // "--a=b=" passes through whole.
  for (int i = argc - 1; i >= 1; --i) {
    std::string_view argument = argv[i];
    if (argument.starts_with("--") && argument.size() > 3 && argument.ends_with("=") &&
        argument.find('=') == argument.size() - 1) {
      arguments.emplace_back();
      arguments.emplace_back(argument.substr(0, argument.size() - 1));
    } else {
      arguments.emplace_back(argument);
    }
  }

  try {
    app.parse(arguments);
  } catch (const CLI::CallForHelp&) {
    // Help is not an error: its text goes to standard output and the exit status is 0.
    result.exit_code = 0;
    result.out = app.help();
    return result;
  } catch (const CLI::CallForAllHelp&) {
    result.exit_code = 0;
    result.out = app.help("", CLI::AppFormatMode::All);
    return result;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  Args args;
  // The host is taken only when the option was given, and is checked here only for valid UTF-8,
  // not as an address.
  if (host_option->count() > 0) {
    if (!lib::valid_utf8(host))
      return usage_error("--host: value is not valid UTF-8");
    args.host = host;
  }
  const auto number = [&](Raw& raw, auto& out, const char* flag, const char* expected) {
    if (raw.option->count() == 0)
      return true;
    bool ok;
    // The target's type picks the parser: double fields go through to_seconds, integer fields
    // through to_unsigned at their own width, so "65536" for --port fails.
    if constexpr (std::is_same_v<std::decay_t<decltype(out)>, double>) {
      ok = to_seconds(raw.value, out);
    } else {
      ok = to_unsigned(raw.value, out);
    }
    if (!ok) {
      usage_error(std::string("invalid value '") + raw.value + "' for '" + flag + " <" +
                  raw.option->get_type_name() + ">': " + expected);
    }
    return ok;
  };
  constexpr const char* seconds = "expected a number of seconds";
  // The checks run in order and stop at the first failure, whose message is already in result;
  // args stays empty, so no arguments are returned.
  if (!number(port, args.port, "--port", "expected an integer from 0 to 65535") ||
      !number(status_check, args.status_check_interval_seconds, "--status-check-interval-seconds",
              seconds) ||
      !number(max_age, args.max_status_age_seconds, "--max-status-age-seconds", seconds) ||
      !number(retention, args.node_retention_seconds, "--node-retention-seconds", seconds) ||
      !number(unhealthy, args.unhealthy_threshold, "--unhealthy-threshold",
              "expected an integer from 0 to 4294967295") ||
      !number(recovery, args.recovery_threshold, "--recovery-threshold",
              "expected an integer from 0 to 4294967295") ||
      !number(queue_wait, args.queue_wait_timeout_seconds, "--queue-wait-timeout-seconds",
              seconds) ||
      !number(max_queued, args.max_queued_requests, "--max-queued-requests",
              "expected an integer from 0 to 18446744073709551615") ||
      !number(max_bytes, args.max_request_bytes, "--max-request-bytes",
              "expected an integer from 0 to 18446744073709551615")) {
    return result;
  }
  if (token_option->count() > 0) {
    args.node_token = token;
  } else if (env_token != nullptr) {
    args.node_token = std::string(env_token);
  }
  // The UTF-8 check covers the token whichever source supplied it.
  if (args.node_token && !lib::valid_utf8(*args.node_token)) {
    return usage_error("the node token is not valid UTF-8");
  }
  result.args = std::move(args);
  return result;
}

std::optional<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view host,
                                                                   std::uint16_t port) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  // Only a bracketed host is read as IPv6; anything else must be an IPv4 literal, so "::1" without
  // brackets or a name such as "localhost" gives no endpoint.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    std::optional<unsigned long> scope;
    // "[fe80::1%2]" gives fe80::1 with scope 2; a scope that is empty or not plain digits, such as
    // "%eth0", fails in to_unsigned.
    if (const auto percent = inner.find('%'); percent != std::string_view::npos) {
      const std::string digits(inner.substr(percent + 1));
      std::uint32_t value = 0;
      if (!to_unsigned(digits, value))
        return std::nullopt;
      scope = value;
      inner = inner.substr(0, percent);
    }
    auto address = ip::make_address_v6(std::string(inner), ec);
    if (ec)
      return std::nullopt;
    if (scope)
      address.scope_id(*scope);
    return ip::tcp::endpoint(address, port);
  }
  const auto address = ip::make_address_v4(std::string(host), ec);
  if (ec)
    return std::nullopt;
  return ip::tcp::endpoint(address, port);
}

std::string display_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v4())
    return address.to_v4().to_string() + ":" + port;
  auto v6 = address.to_v6();
  const auto scope = v6.scope_id();
  // The scope is cleared on the copy so that to_string leaves it out; it is then appended as a
  // number, and a zero scope is not shown.
  v6.scope_id(0);
  std::string text = "[" + v6.to_string();
  if (scope != 0)
    text += "%" + std::to_string(scope);
  return text + "]:" + port;
}

} // namespace ostrel::router::http
