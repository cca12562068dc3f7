#pragma once
// The HTTP client that probes the local Ostrel Server: one GET per call, redirects never
// followed, no proxy, and for "https" the certificate and host name verified against the
// system's trusted roots. A server URL naming a non-loopback IP literal (a wildcard or one of
// the host's own addresses) is probed from the loopback address of its family.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::supervisor {

struct HealthClientOptions {
  // A further CA certificate file (PEM) to trust beside the system's roots; empty for none.
  std::string extra_ca_file;
};

// The source address rule: 127.0.0.1 for an IPv4 literal outside 127.0.0.0/8, ::1 for an
// IPv6 literal other than ::1, nothing for a loopback literal or a host name. Brackets around
// the host are ignored.
std::optional<boost::asio::ip::address> probe_source_address(std::string_view host);

struct HealthAnswer {
  unsigned status = 0;
  std::string body;
};

class HealthClient {
public:
  // Throws lib::Error when the TLS settings cannot be loaded.
  HealthClient(const boost::urls::url_view& server_url, HealthClientOptions options);

  // Sends GET for `url` (same scheme, host and port as the server URL) and reads the whole
  // answer. Throws lib::Error with a message of its own on any failure, and HealthTimeout when
  // `deadline` passes first; connecting is bounded by the same deadline. Runs the request on
  // a strand of its own.
  boost::asio::awaitable<HealthAnswer> get(const boost::urls::url_view& url,
                                           std::chrono::steady_clock::time_point deadline) const;

private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::optional<boost::asio::ip::address> source_;
};

struct HealthTimeout : std::exception {
  const char* what() const noexcept override { return "local server health check timed out"; }
};

} // namespace ostrel::supervisor
