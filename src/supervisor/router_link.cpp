/*
 * Validates the router endpoint and the control intervals, and turns a valid configuration into
 * the host, port, TLS flag and gRPC call target of the control connection. Both public functions
 * parse the endpoint text anew through parse_endpoint. The view they get points into that config
 * string.
 */
#include "supervisor/router_link.hpp"

#include "lib/error.hpp"
#include "supervisor/origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace ostrel::supervisor {
namespace {

constexpr const char* NOT_AN_ORIGIN = "router endpoint must be an HTTP or HTTPS origin";

boost::urls::url_view parse_endpoint(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (parsed)
    return *parsed;
  // Host and port alone is a request target too (the authority form), just not an origin.
  if (boost::urls::parse_authority(text))
    throw lib::Error(NOT_AN_ORIGIN);
  throw lib::Error(parsed.error().message());
}

bool is_origin(const boost::urls::url_view& url) {
  const auto scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return false;
  if (!has_origin_authority(url) || url.has_fragment() || url.has_query())
    return false;
  const auto path = url.encoded_path();
  return path.empty() || path == "/";
}

} // namespace

void RouterLinkConfig::validate() const {
  const auto url = parse_endpoint(router_endpoint);
  if (!is_origin(url))
    throw lib::Error(NOT_AN_ORIGIN);
  if (heartbeat.is_zero() || connect_timeout.is_zero() || reconnect_min_delay.is_zero() ||
      reconnect_max_delay.is_zero())
    throw lib::Error("control connection intervals must be positive");
  if (reconnect_min_delay > reconnect_max_delay)
    throw lib::Error("minimum reconnect delay cannot exceed maximum reconnect delay");
  if (node_token && node_token->empty())
    throw lib::Error("node token cannot be empty");
}

ChannelEndpoint make_channel_endpoint(const RouterLinkConfig& config) {
  const auto url = parse_endpoint(config.router_endpoint);
  ChannelEndpoint channel;
  const bool tls = url.scheme_id() == boost::urls::scheme::https;
  channel.endpoint.tls = tls;
  // The IPv6 host is given without brackets for connecting, while the call's authority keeps the
  // host and port as written, brackets included.
  if (url.host_type() == boost::urls::host_type::ipv6)
    channel.endpoint.host = url.host_ipv6_address().to_string();
  else
    channel.endpoint.host = url.host();
  channel.endpoint.port = url.has_port() ? url.port_number() : (tls ? 443 : 80);
  channel.options.connect_timeout = config.connect_timeout.to_chrono();
  channel.options.keepalive_interval = CONTROL_KEEPALIVE_INTERVAL;
  channel.options.keepalive_timeout = CONTROL_KEEPALIVE_TIMEOUT;
  channel.target.scheme = tls ? "https" : "http";
  channel.target.authority = std::string(url.encoded_host_and_port());
  channel.target.path = std::string(CONNECT_SUPERVISOR_PATH);
  return channel;
}

} // namespace ostrel::supervisor
