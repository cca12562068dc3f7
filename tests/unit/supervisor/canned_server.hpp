/*
 * Provides a test HTTP server that listens on an ephemeral port of the given address and runs its
 * own io_context on a background thread. accept_loop spawns serve for each connection. serve
 * records the peer, optionally does a TLS handshake, and hands the stream to respond. respond
 * reads up to the end of the request headers, records them, and writes the current canned bytes
 * unchanged, or holds the connection without answering when they are empty. The test thread reads
 * and changes the response, peers and requests under one mutex. The destructor stops the
 * io_context and joins the thread.
 */
#pragma once
// A local HTTP server on a thread of its own that answers every request with fixed bytes
// (or never answers), and remembers the peer address of each connection.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

class CannedServer {
public:
  // `response` is the raw answer; empty means the server reads the request and stays silent.
  CannedServer(const std::string& address, std::string response,
               std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : acceptor_(ioc_, {boost::asio::ip::make_address(address), 0}),
        response_(std::move(response)), tls_(std::move(tls)) {
    // The pending accept is queued before the thread starts, so ioc_.run has work and does not
    // return at once.
    boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop ends the accept loop and any silent connections still waiting. The join comes before the
  // members are destroyed, so the thread never touches them after that.
  ~CannedServer() {
    ioc_.stop();
    thread_.join();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  void set_response(std::string response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  std::vector<std::string> peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // extra_headers is placed directly before the Connection header, so each header in it must end
  // with CRLF.
  static std::string answer(int status, const std::string& reason, const std::string& body,
                            const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra_headers + "Connection: close\r\n\r\n" + body;
  }

private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error)
        co_return;
      boost::asio::co_spawn(ioc_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  template <class Stream> boost::asio::awaitable<void> respond(Stream& stream) {
    std::string request;
    // Only up to the blank line after the headers is read, so a request body is never consumed.
    // The buffer may hold bytes past the delimiter, hence substr(0, n).
    auto [error, n] = co_await boost::asio::async_read_until(
        stream, boost::asio::dynamic_buffer(request), "\r\n\r\n",
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error)
      co_return;
    std::string response;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.substr(0, n));
      // The response is copied under the lock, so set_response can change the answer for later
      // connections without racing this one.
      response = response_;
    }
    if (response.empty()) {
      // Silent: hold the connection until the peer goes or the server stops.
      char byte;
      (void)co_await stream.async_read_some(boost::asio::buffer(&byte, 1),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return;
    }
    (void)co_await boost::asio::async_write(stream, boost::asio::buffer(response),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    {
      std::lock_guard lock(mutex_);
      // The peer is recorded before any TLS handshake, so connections whose handshake fails still
      // show up in peers().
      peers_.push_back(socket.remote_endpoint().address().to_string());
    }
    if (!tls_) {
      co_await respond(socket);
      co_return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls_);
    auto [error] = co_await stream.async_handshake(
        boost::asio::ssl::stream_base::server, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error)
      co_return;
    co_await respond(stream);
    (void)co_await stream.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::string response_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::vector<std::string> peers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

} // namespace ostrel::test
