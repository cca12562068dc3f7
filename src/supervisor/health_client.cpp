/*
 * Performs one bounded HTTP or HTTPS GET for the health probe. HealthClient::get spawns
 * bounded_request on a fresh strand with a shared Exchange. bounded_request arms a deadline timer
 * that closes the socket, then runs request. request parses or resolves the host and tries each
 * endpoint in turn, bound to the loopback source from probe_source_address when there is one. For
 * https it does a TLS handshake with host name checks, then exchange writes the GET and reads the
 * response. A deadline reached anywhere becomes HealthTimeout; other failures throw lib::Error
 * naming the URL.
 */
#include "supervisor/health_client.hpp"

#include "lib/error.hpp"
#include "lib/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/url.hpp>

namespace ostrel::supervisor {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// The answer is a small JSON object; these only stop a runaway server from exhausting memory.
constexpr std::uint64_t BODY_LIMIT = 16 * 1024 * 1024;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;

// Removes any brackets at either end, so "[::1]" gives "::1" for address parsing and host name
// checks.
std::string bare_host(const boost::urls::url_view& url) {
  std::string host = url.host();
  while (!host.empty() && (host.front() == '[' || host.front() == ']'))
    host.erase(host.begin());
  while (!host.empty() && (host.back() == '[' || host.back() == ']'))
    host.pop_back();
  return host;
}

// Without an explicit port the scheme decides: 443 for https, 80 for anything else.
std::uint16_t port_of(const boost::urls::url_view& url) {
  if (url.has_port())
    return url.port_number();
  return url.scheme_id() == boost::urls::scheme::https ? 443 : 80;
}

// Everything one request touches; the deadline handler closes the socket, which ends
// whatever operation is pending.
struct Exchange {
  // Socket and timer share the strand executor, so the deadline handler never runs in the middle
  // of a request step.
  Exchange(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point until)
      : socket(ex), timer(ex), deadline(until) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;
  // Set by the deadline handler or by a lookup that timed out; bounded_request then throws
  // HealthTimeout instead of whatever error followed.
  bool timed_out = false;
};

[[noreturn]] void fail(const std::string& url, const std::string& what) {
  throw lib::Error("health request to " + url + " failed: " + what);
}

template <class Stream>
asio::awaitable<HealthAnswer> exchange(Stream& stream, const boost::urls::url_view& url,
                                       const std::string& text) {
  // An HTTP/1.1 GET for the URL's path and query, with Host taken from the URL.
  http::request<http::empty_body> request(http::verb::get, url.encoded_target(), 11);
  request.set(http::field::host, url.encoded_host_and_port());
  auto [write_error, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error)
    fail(text, write_error.message());

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(BODY_LIMIT);
  parser.header_limit(HEADER_LIMIT);
  auto [read_error, read] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  // A TLS peer that closes without close_notify ends a body that runs to the end of the
  // connection just like a plain close.
  if (read_error == asio::ssl::error::stream_truncated && parser.is_header_done() &&
      !parser.is_done() && parser.need_eof()) {
    // put_eof completes a body that ends at connection close; if that fails, its error is caught
    // by the check below.
    read_error = {};
    parser.put_eof(read_error);
  }
  if (read_error)
    fail(text, read_error.message());
  auto response = parser.release();
  // The status code is returned as is; a non-200 answer does not throw here.
  co_return HealthAnswer{response.result_int(), std::move(response.body())};
}

} // namespace

std::optional<asio::ip::address> probe_source_address(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']'))
    host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']'))
    host.remove_suffix(1);
  error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error || address.is_loopback())
    return std::nullopt;
  if (address.is_v4())
    return asio::ip::address_v4::loopback();
  return asio::ip::address_v6::loopback();
}

// A TLS context is built only for https; it verifies the peer against the default store plus the
// optional extra CA file, and setup errors become lib::Error.
HealthClient::HealthClient(const boost::urls::url_view& server_url, HealthClientOptions options)
    : source_(probe_source_address(server_url.host())) {
  if (server_url.scheme_id() != boost::urls::scheme::https)
    return;
  try {
    tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls_->set_default_verify_paths();
    if (!options.extra_ca_file.empty())
      tls_->load_verify_file(options.extra_ca_file);
    tls_->set_verify_mode(asio::ssl::verify_peer);
  } catch (const boost::system::system_error& error) {
    throw lib::Error("cannot set up TLS for the health client: " + error.code().message());
  }
}

namespace {

asio::awaitable<HealthAnswer> request(std::shared_ptr<Exchange> state,
                                      std::shared_ptr<asio::ssl::context> tls,
                                      std::optional<asio::ip::address> source,
                                      boost::urls::url target) {
  const std::string text(target.buffer());
  const std::string host = bare_host(target);
  const std::uint16_t port = port_of(target);
  error_code error;
  const auto literal = asio::ip::make_address(host, error);
  const bool is_literal = !error;
  std::vector<tcp::endpoint> endpoints;
  if (is_literal) {
    endpoints.emplace_back(literal, port);
  } else {
    // Bounded by the probe's deadline; a lookup still running then is abandoned.
    auto resolved = co_await lib::lookup_host(host, port, state->deadline);
    // A lookup timeout counts like the deadline timer, so the caller reports HealthTimeout.
    if (resolved.error == asio::error::timed_out)
      state->timed_out = true;
    if (resolved.error)
      fail(text, resolved.error.message());
    endpoints = std::move(resolved.endpoints);
  }
  // Starts as host_not_found so an empty endpoint list fails with that error.
  error = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    // Once the deadline has passed no further endpoint is tried; bounded_request reports the
    // timeout.
    if (state->timed_out)
      break;
    // Each try starts from a new socket in the same Exchange slot, which is the one the deadline
    // handler closes.
    state->socket = tcp::socket(state->socket.get_executor());
    state->socket.open(endpoint.protocol(), error);
    if (!error && source)
      state->socket.bind(tcp::endpoint(*source, 0), error);
    if (error)
      continue;
    std::tie(error) =
        co_await state->socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!error)
      break;
  }
  if (error)
    fail(text, error.message());
  // Disables Nagle's algorithm for the small request.
  state->socket.set_option(tcp::no_delay(true), error);

  if (!tls)
    co_return co_await exchange(state->socket, target, text);
  // The TLS stream borrows the socket, so the deadline handler's close still ends a pending
  // handshake or read.
  asio::ssl::stream<tcp::socket&> stream(state->socket, *tls);
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  // SNI is set only for host names, not for IP literals.
  if (!is_literal && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    fail(text, "cannot set the TLS server name");
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
  if (handshake_error)
    fail(text, handshake_error.message());
  co_return co_await exchange(stream, target, text);
}

// Runs on the exchange's strand, which the deadline handler shares.
asio::awaitable<HealthAnswer> bounded_request(std::shared_ptr<Exchange> state,
                                              std::shared_ptr<asio::ssl::context> tls,
                                              std::optional<asio::ip::address> source,
                                              boost::urls::url target,
                                              std::chrono::steady_clock::time_point deadline) {
  // An aborted wait, caused by the cancel below, does nothing; on expiry the socket is closed,
  // failing whatever operation is pending.
  state->timer.expires_at(deadline);
  state->timer.async_wait([state](error_code error) {
    if (error)
      return;
    state->timed_out = true;
    error_code ignored;
    state->socket.close(ignored);
  });
  std::exception_ptr failure;
  HealthAnswer answer;
  try {
    answer = co_await request(state, std::move(tls), source, std::move(target));
  } catch (...) {
    failure = std::current_exception();
  }
  // The timeout is checked before the caught failure, so a request that failed because the
  // deadline closed its socket reports HealthTimeout rather than that error.
  state->timer.cancel();
  if (state->timed_out)
    throw HealthTimeout();
  if (failure)
    std::rethrow_exception(failure);
  co_return answer;
}

} // namespace

// Each call gets its own strand and Exchange, and the spawned request owns a copy of the URL.
asio::awaitable<HealthAnswer>
HealthClient::get(const boost::urls::url_view& url,
                  std::chrono::steady_clock::time_point deadline) const {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand,
                                    bounded_request(std::make_shared<Exchange>(strand, deadline),
                                                    tls_, source_, boost::urls::url(url), deadline),
                                    asio::use_awaitable);
}

} // namespace ostrel::supervisor
