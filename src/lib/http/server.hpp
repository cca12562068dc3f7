#pragma once
// One TCP listener serving HTTP/1.x and cleartext HTTP/2 (prior knowledge) with one
// handler. Each accepted connection gets a strand of the caller's io_context; its first
// bytes decide the protocol, and its handlers run on that strand.
//
// Graceful stop: stop() closes the listener and asks every connection to finish (HTTP/1.x:
// the request in hand, then close; an idle one closes at once; HTTP/2: GOAWAY, then the
// open streams run to their ends). When `drain_timeout` has passed, the exchanges still
// open are told to end at once (Response::drain_expired), so that each can still answer or
// abort; connections still open `bound_grace` later are closed (their coroutines
// cancelled), because long-lived streams end only when their peers end them; cut() ends
// those earlier. run() completes once every connection has ended.

#include "lib/http/drain.hpp"
#include "lib/http/exchange.hpp"
#include "lib/http/h1_server.hpp"
#include "lib/http/h2_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace ostrel::http {

struct ServerOptions {
  std::chrono::steady_clock::duration drain_timeout = std::chrono::seconds(10);
  // After the drain's bound, how long the answers and aborts it caused get to go out.
  std::chrono::steady_clock::duration bound_grace = std::chrono::seconds(1);
  // A connection that has not shown its protocol by then is closed.
  std::chrono::steady_clock::duration sniff_timeout = std::chrono::seconds(10);
  Http1Options http1;
  Http2Options http2;
  // Where accepted connections run, taken in turn; empty: the server's own io_context, each
  // connection on a strand. Each of these must run on one thread: a connection then stays on
  // its thread without a strand, and hand-offs between its coroutines cost no wake-up of
  // another thread.
  std::vector<boost::asio::io_context*> connection_contexts;
};

class Server {
public:
  Server(boost::asio::io_context& io, Handler handler, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Opens, binds and listens (address reuse on). Throws lib::Error with the system's text.
  void bind(const boost::asio::ip::tcp::endpoint& endpoint);
  // The bound address, with the port the system chose for port 0.
  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Accepts and serves until stop(), then drains; completes once every connection has
  // ended. Call once, after bind(), from any executor of the io_context.
  boost::asio::awaitable<void> run();
  // Any thread, any number of times; also before run() (which then only drains).
  void stop();
  // After stop(), when nothing but long-lived streams is left: resets the HTTP/2 streams
  // whose handlers still run, so that the drain ends without waiting for its bound.
  void cut();

  std::size_t connection_count() const;

  struct State;

private:
  std::shared_ptr<State> state_;
  boost::asio::ip::tcp::endpoint local_;
};

} // namespace ostrel::http
