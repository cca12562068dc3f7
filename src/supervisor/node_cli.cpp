/*
 * Turns the node's command line and environment into NodeArgs, then NodeArgs into the settings of
 * the lifecycle task and the control link plus the server's environment. parse_node_args splits
 * off the command at the first "--", lets CLI11 collect the raw option texts, and then converts
 * them itself, so each usage error carries its own message and exit code 2. prepare_node runs
 * after a successful parse. It converts seconds to durations, validates both configurations and
 * builds the child environment through child_environment. Its failures are thrown as lib::Error,
 * unlike the UsageError kept inside this file.
 */
#include "supervisor/node_cli.hpp"

#include "lib/ascii.hpp"
#include "lib/duration.hpp"
#include "lib/error.hpp"
#include "lib/node_id.hpp"

#include <CLI/CLI.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>

namespace ostrel::supervisor {
namespace {

// Each variable is read only when its option is missing from the command line, and the token's
// value is never printed in the help.
constexpr const char* ENV_ENDPOINT = "OSTREL_ROUTER_ENDPOINT";
constexpr const char* ENV_NODE_ID = "OSTREL_NODE_ID";
constexpr const char* ENV_TOKEN = "OSTREL_NODE_TOKEN";

// Thrown and caught only inside parse_node_args, where its message becomes the text after "error:
// " in the usage output.
struct UsageError {
  std::string message;
};

// Plain decimal notation (an optional sign, digits, a fraction, an exponent), as well as
// "inf" and "nan", which the duration checks refuse with their own message.
double parse_seconds(const std::string& option, const std::string& text) {
  // std::from_chars accepts a leading minus but not a plus, so one '+' is dropped first: "+1.5"
  // gives 1.5.
  std::string_view view = text;
  if (!view.empty() && view.front() == '+')
    view.remove_prefix(1);
  double value = 0;
  const auto* last = view.data() + view.size();
  // The whole text must be consumed, so "2s" or "1.5 " fails. An out-of-range text such as "1e400"
  // still matched the number pattern and is let through.
  auto [ptr, ec] = std::from_chars(view.data(), last, value, std::chars_format::general);
  if (view.empty() || ptr != last || (ec != std::errc() && ec != std::errc::result_out_of_range))
    throw UsageError{"invalid value '" + text + "' for '" + option + "': not a number"};
  // from_chars leaves `value` untouched on overflow, so strtod supplies the result: "1e400"
  // becomes infinity and "1e-400" becomes zero.
  if (ec == std::errc::result_out_of_range)
    value = std::strtod(std::string(view).c_str(), nullptr); // infinity or zero
  return value;
}

std::uint32_t parse_u32(const std::string& option, const std::string& text) {
  std::string_view view = text;
  if (!view.empty() && view.front() == '+')
    view.remove_prefix(1);
  std::uint32_t value = 0;
  const auto* last = view.data() + view.size();
  auto [ptr, ec] = std::from_chars(view.data(), last, value, 10);
  // Only one stripped '+' is accepted as a sign, so "-1" fails. "4294967296" fails with
  // result_out_of_range rather than wrapping.
  if (view.empty() || ptr != last || ec != std::errc())
    throw UsageError{"invalid value '" + text + "' for '" + option +
                     "': not an unsigned 32-bit integer"};
  return value;
}

// Builds the " [env: NAME=value]" suffix of an option's help. The value appears only when asked
// for and set, so an unset variable shows just its name.
std::string env_note(const char* name, const EnvLookup& env, bool show_value) {
  std::string note = std::string(" [env: ") + name;
  if (show_value) {
    if (auto value = env(name))
      note += "=" + *value;
  }
  return note + "]";
}

// One option's help data and, after parsing, its raw text. `cli` is filled when the option is
// registered, and its count tells whether the option was given at all.
struct Field {
  const char* option;
  const char* value_name;
  std::string default_text; // empty: none shown
  const char* help;
  std::string text;
  CLI::Option* cli = nullptr;
};

// The help's program name is the last path component of argv[0], e.g. "/opt/bin/ostrel-node" gives
// "ostrel-node". A missing or empty argv[0] falls back to "ostrel".
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty())
    return "ostrel";
  return std::filesystem::path(argv.front()).filename().string();
}

} // namespace

// The EnvLookup of the real process: a null from getenv means unset, and anything else, even an
// empty string, is a value.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

ParseResult parse_node_args(const std::vector<std::string>& argv, const EnvLookup& env) {
  ParseResult result;
  const std::string name = program_name(argv);
  CLI::App app{"Outbound control client and process supervisor for Ostrel Server", name};
  app.footer("COMMAND: the Ostrel Server command and its arguments, every word after --");

  // Positions matter below: entries 0 to 3 are read by index, and entries 4 to 15 line up one for
  // one with the `seconds` array, whose null slot is --failure-threshold. The defaults here only
  // label the help; the values themselves come from NodeArgs.
  Field fields[] = {
      {"--router-endpoint", "ROUTER_ENDPOINT", "", "", {}},
      {"--node-id", "NODE_ID", "", "", {}},
      {"--node-token", "NODE_TOKEN", "", "", {}},
      {"--server-url",
       "SERVER_URL",
       "http://127.0.0.1:8000/",
       "local health-check origin and default Python server host/port",
       {}},
      {"--health-interval-seconds", "HEALTH_INTERVAL_SECONDS", "2", "", {}},
      {"--health-timeout-seconds", "HEALTH_TIMEOUT_SECONDS", "1", "", {}},
      {"--failure-threshold", "FAILURE_THRESHOLD", "3", "", {}},
      {"--startup-grace-seconds", "STARTUP_GRACE_SECONDS", "30", "", {}},
      {"--stable-reset-seconds", "STABLE_RESET_SECONDS", "60", "", {}},
      {"--termination-grace-seconds",
       "TERMINATION_GRACE_SECONDS",
       "5",
       "seconds before killing an unhealthy server during restart; normal shutdown waits for "
       "completion",
       {}},
      {"--restart-min-delay-seconds", "RESTART_MIN_DELAY_SECONDS", "1", "", {}},
      {"--restart-max-delay-seconds", "RESTART_MAX_DELAY_SECONDS", "30", "", {}},
      {"--restart-jitter", "RESTART_JITTER", "0.2", "", {}},
      {"--control-connect-timeout-seconds", "CONTROL_CONNECT_TIMEOUT_SECONDS", "2", "", {}},
      {"--control-reconnect-min-delay-seconds", "CONTROL_RECONNECT_MIN_DELAY_SECONDS", "1", "", {}},
      {"--control-reconnect-max-delay-seconds",
       "CONTROL_RECONNECT_MAX_DELAY_SECONDS",
       "30",
       "",
       {}},
  };
  for (auto& f : fields) {
    std::string description = f.help;
    if (std::string_view(f.option) == "--router-endpoint")
      description += env_note(ENV_ENDPOINT, env, true);
    else if (std::string_view(f.option) == "--node-id")
      description += env_note(ENV_NODE_ID, env, true);
    else if (std::string_view(f.option) == "--node-token")
      description += env_note(ENV_TOKEN, env, false);
    if (!f.default_text.empty())
      description += " [default: " + f.default_text + "]";
    // With an empty help, the text starts with a note's space: " [default: 2]" for
    // --health-interval-seconds becomes "[default: 2]".
    if (!description.empty() && description.front() == ' ')
      description.erase(0, 1);
    f.cli = app.add_option(f.option, f.text, description)->type_name(f.value_name);
  }

  // Everything after the first "--" is the command, whatever it looks like.
  std::vector<std::string> words;
  std::optional<std::vector<std::string>> command;
  // Starts at 1 to skip the program name. CLI11 never sees the command words, so a command
  // argument such as "--help" is passed through untouched.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--") {
      command.emplace(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    words.push_back(argv[i]);
  }

  // Every usage failure exits with code 2 and repeats the usage line. It returns a copy of
  // `result` with `args` still empty.
  auto usage = [&](const std::string& message) {
    result.exit_code = 2;
    result.err = "error: " + message + "\n\nUsage: " + name +
                 " [OPTIONS] --router-endpoint <ROUTER_ENDPOINT> --node-id <NODE_ID> -- "
                 "<COMMAND>...\n\nFor more information, try '--help'.\n";
    return result;
  };

  try {
    // CLI11's vector overload of parse expects the arguments in reverse order and without the
    // program name.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.exit_code = 0;
    result.out = app.help();
    return result;
  } catch (const CLI::ParseError& error) {
    return usage(error.what());
  }

  try {
    // Runs after CLI11, so help is still printed for invalid bytes. The command words after "--"
    // are not checked here.
    for (const auto& word : words)
      if (!lib::valid_utf8(word))
        throw UsageError{"invalid UTF-8 was detected in one or more arguments"};
    NodeArgs args;
    // The command line wins over the environment. An environment value is returned as set, an
    // empty string included; an empty token found this way is refused later by
    // RouterLinkConfig::validate.
    auto text_of = [&](Field& f, const char* variable) -> std::optional<std::string> {
      if (f.cli->count() > 0)
        return f.text;
      if (variable != nullptr) {
        auto value = env(variable);
        if (value && !lib::valid_utf8(*value))
          throw UsageError{std::string("invalid UTF-8 in ") + variable};
        return value;
      }
      return std::nullopt;
    };
    auto endpoint = text_of(fields[0], ENV_ENDPOINT);
    auto node_id = text_of(fields[1], ENV_NODE_ID);
    // Both missing options go into one message, e.g. "...not provided: --router-endpoint
    // <ROUTER_ENDPOINT> --node-id <NODE_ID>".
    if (!endpoint || !node_id) {
      std::string missing;
      if (!endpoint)
        missing += " --router-endpoint <ROUTER_ENDPOINT>";
      if (!node_id)
        missing += " --node-id <NODE_ID>";
      throw UsageError{"the following required arguments were not provided:" + missing};
    }
    args.router_endpoint = *endpoint;
    args.node_id = *node_id;
    args.node_token = text_of(fields[2], ENV_TOKEN);
    // --server-url has no environment fallback; without the option, the NodeArgs default stays.
    if (fields[3].cli->count() > 0)
      args.server_url = fields[3].text;
    double* seconds[] = {&args.health_interval_seconds,
                         &args.health_timeout_seconds,
                         nullptr,
                         &args.startup_grace_seconds,
                         &args.stable_reset_seconds,
                         &args.termination_grace_seconds,
                         &args.restart_min_delay_seconds,
                         &args.restart_max_delay_seconds,
                         &args.restart_jitter,
                         &args.control_connect_timeout_seconds,
                         &args.control_reconnect_min_delay_seconds,
                         &args.control_reconnect_max_delay_seconds};
    // Options not given keep their NodeArgs defaults. Given ones are converted in field order, so
    // the first bad value is the one reported.
    for (std::size_t i = 0; i < std::size(seconds); ++i) {
      Field& f = fields[4 + i];
      if (f.cli->count() == 0)
        continue;
      if (seconds[i] == nullptr)
        args.failure_threshold = parse_u32(f.option, f.text);
      else
        *seconds[i] = parse_seconds(f.option, f.text);
    }
    // A missing "--" and a "--" with nothing after it give the same error.
    if (!command || command->empty())
      throw UsageError{"the following required arguments were not provided: <COMMAND>..."};
    args.command = std::move(*command);
    result.args = std::move(args);
    return result;
  } catch (const UsageError& error) {
    return usage(error.message);
  }
}

process::Environment child_environment(const boost::urls::url_view& server_url,
                                       const NodeArgs& args) {
  // The encoded form keeps IP literals as written; only a registered name is decoded and
  // lower-cased.
  std::string host(server_url.encoded_host());
  if (server_url.host_type() == boost::urls::host_type::name) {
    // Host names compare without regard to case; the normal form is lower case.
    host = lib::lowered(server_url.host());
  }
  // IPv6 literals keep their brackets in the encoded host, so these loops strip brackets from both
  // ends.
  while (!host.empty() && (host.front() == '[' || host.front() == ']'))
    host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']'))
    host.pop_back();
  std::string port;
  if (server_url.has_port() && !server_url.port().empty())
    port = std::to_string(server_url.port_number());
  else
    port = server_url.scheme_id() == boost::urls::scheme::https ? "443" : "80";
  process::Environment environment = {
      {"OSTREL_SERVER_HOST", host},
      {"OSTREL_SERVER_PORT", port},
      {"OSTREL_ROUTER_ENDPOINT", args.router_endpoint},
      {"OSTREL_NODE_ID", args.node_id},
  };
  if (args.node_token)
    environment.emplace_back("OSTREL_NODE_TOKEN", *args.node_token);
  return environment;
}

// The steps run in this order, so with several bad values the earliest one here is the error the
// user sees: the health timeout comes before the URL, and the URL before the other durations.
NodeSetup prepare_node(const NodeArgs& args) {
  const lib::Duration health_timeout =
      lib::positive_duration("health timeout", args.health_timeout_seconds);
  // The URI grammar, so that a fragment reaches the origin check instead of failing here.
  auto parsed = boost::urls::parse_uri(args.server_url);
  if (!parsed)
    throw lib::Error(parsed.error().message());
  boost::urls::url server_url(*parsed);
  auto state = SupervisorState::create(args.node_id, server_url, health_timeout);

  ServerLifecycleConfig lifecycle;
  lifecycle.health_interval =
      lib::positive_duration("health interval", args.health_interval_seconds);
  // Zero is allowed for the startup grace, the stable reset and the termination grace; every other
  // duration here must be positive.
  lifecycle.startup_grace = lib::nonnegative_duration("startup grace", args.startup_grace_seconds);
  lifecycle.stable_reset = lib::nonnegative_duration("stable reset", args.stable_reset_seconds);
  lifecycle.termination_grace =
      lib::nonnegative_duration("termination grace", args.termination_grace_seconds);
  lifecycle.restart_min_delay =
      lib::positive_duration("minimum restart delay", args.restart_min_delay_seconds);
  lifecycle.restart_max_delay =
      lib::positive_duration("maximum restart delay", args.restart_max_delay_seconds);
  lifecycle.restart_jitter = args.restart_jitter;
  lifecycle.failure_threshold = args.failure_threshold;
  lifecycle.validate();

  RouterLinkConfig link;
  link.router_endpoint = args.router_endpoint;
  link.node_token = args.node_token;
  // The control stream's heartbeat follows the health interval and has no option of its own.
  link.heartbeat = lifecycle.health_interval;
  link.connect_timeout =
      lib::positive_duration("control connect timeout", args.control_connect_timeout_seconds);
  link.reconnect_min_delay = lib::positive_duration("minimum control reconnect delay",
                                                    args.control_reconnect_min_delay_seconds);
  link.reconnect_max_delay = lib::positive_duration("maximum control reconnect delay",
                                                    args.control_reconnect_max_delay_seconds);
  link.validate();

  // Built only after both validations pass, from the same parsed URL the state was created with.
  auto environment = child_environment(server_url, args);
  return NodeSetup{std::move(state), lifecycle, std::move(link), std::move(environment)};
}

} // namespace ostrel::supervisor
