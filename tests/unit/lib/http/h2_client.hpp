/*
 * An HTTP/2 client for tests built on h2::Session in the client role: requests go into the
 * session, flush writes whatever the session has queued, and read_for feeds socket bytes back into
 * it, which calls the Events overrides that record each stream's headers, body and end. pump_until
 * and settle loop flush then read until a condition holds, the socket goes quiet, or a deadline
 * passes. After each read, received bytes are consumed to return flow-control credit unless a
 * stream is held. Once a write or read fails, or receive refuses input, closed_ stops further
 * writes and pumping.
 */
#pragma once
// A small HTTP/2 client for tests, on the same nghttp2 bridge, over a real socket. It
// runs on the test's single-threaded io_context; every wait is bounded.

#include "lib/h2/session.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <map>
#include <string>

namespace ostrel::test {

class H2Client final : public h2::Events {
public:
  // What the client has seen of one stream, keyed by id in streams_ and filled by the Events
  // callbacks.
  struct Stream {
    http::Headers headers;
    http::Headers trailers;
    std::string body;
    // Bytes received but not yet given back to the session's flow control; read_for returns them
    // after each read unless hold is set.
    std::size_t unconsumed = 0;
    std::size_t longest_data_chunk = 0; // a chunk never spans DATA frames
    bool hold = false;                  // leave received data unconsumed (a reader that stops)
    bool ended = false;
    bool closed = false;
    // The code passed to on_stream_close; 0 for a stream that closed without an error.
    std::uint32_t error = 0;
  };

  H2Client(boost::asio::ip::tcp::socket socket, h2::Settings settings)
      : socket_(std::move(socket)), session_(h2::Role::Client, *this, settings) {}

  std::int32_t request(std::string method, std::string path, bool end_stream,
                       http::Headers extra = {}) {
    http::Headers headers = {{":method", std::move(method)},
                             {":scheme", "http"},
                             {":authority", "test"},
                             {":path", std::move(path)}};
    for (auto& h : extra)
      headers.push_back(std::move(h));
    const auto id = session_.submit_request(headers, end_stream);
    // Registers an empty record for the new stream before any response arrives.
    streams_[id];
    return id;
  }
  h2::Session& session() { return session_; }
  Stream& stream(std::int32_t id) { return streams_[id]; }
  bool goaway_received() const { return goaway_; }
  bool connection_closed() const { return closed_; }

  // Releases everything a held stream has received.
  void release(std::int32_t id) {
    auto& s = streams_[id];
    s.hold = false;
    // Gives back everything held so the peer's window reopens; later reads consume as data
    // arrives.
    session_.consume(id, s.unconsumed);
    s.unconsumed = 0;
  }

  // Writes what is pending and reads until `done()` or until `limit` passes without it.
  template <class Done>
  boost::asio::awaitable<bool>
  pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      co_await flush();
      // The condition is checked after each flush and before the deadline test, so one that
      // already holds succeeds even with a zero limit.
      if (done())
        co_return true;
      if (closed_ || std::chrono::steady_clock::now() >= deadline)
        co_return false;
      // Each read waits at most 50ms, so the deadline and the condition are rechecked at least
      // that often.
      co_await read_for(std::chrono::milliseconds(50));
    }
  }

  // Pumps until nothing arrives for `quiet` (at most `limit` in all).
  boost::asio::awaitable<void>
  settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !closed_) {
      co_await flush();
      // A read that gets nothing within quiet ends the settle, as does a closed connection.
      if (!co_await read_for(quiet))
        break;
    }
  }

  boost::asio::awaitable<void> flush() {
    h2::Output out;
    while (!closed_) {
      // Takes up to 1 MiB of pending frames per round; the loop repeats until the session has
      // nothing left to send.
      session_.send(out, 1u << 20);
      if (out.empty())
        break;
      auto [ec, n] = co_await boost::asio::async_write(
          socket_, out.buffers(), boost::asio::as_tuple(boost::asio::use_awaitable));
      // Tells the session its output was written even when the write failed; the failure then
      // marks the connection closed and stops the loop.
      session_.sent();
      if (ec)
        closed_ = true;
    }
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    closed_ = true;
  }

  // h2::Events
  void on_headers(std::int32_t id, http::Headers headers, bool end_stream) override {
    auto& s = streams_[id];
    (s.headers.empty() ? s.headers : s.trailers) = std::move(headers);
    if (end_stream)
      s.ended = true;
  }
  void on_data(std::int32_t id, std::string_view bytes) override {
    auto& s = streams_[id];
    s.body.append(bytes);
    s.unconsumed += bytes.size();
    // Tracks the largest single DATA callback, which tests compare with the frame size the client
    // announced.
    s.longest_data_chunk = std::max(s.longest_data_chunk, bytes.size());
  }
  void on_remote_end(std::int32_t id) override { streams_[id].ended = true; }
  void on_stream_close(std::int32_t id, std::uint32_t error) override {
    streams_[id].closed = true;
    streams_[id].error = error;
  }
  void on_output_taken(std::int32_t) override {}
  void on_goaway(std::uint32_t) override { goaway_ = true; }

private:
  // One read, waiting at most `wait`; false when nothing came.
  boost::asio::awaitable<bool> read_for(std::chrono::milliseconds wait) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(socket_.get_executor(), wait);
    auto result =
        co_await (socket_.async_read_some(boost::asio::buffer(buffer_),
                                          boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                  timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    // Index 1 is the timer: the read was cancelled with nothing received.
    if (result.index() == 1)
      co_return false;
    auto [ec, n] = std::get<0>(result);
    if (ec) {
      closed_ = true;
      co_return false;
    }
    // A false return means the session refused the input, and the connection is treated as closed.
    if (!session_.receive(std::string_view(buffer_.data(), n)))
      closed_ = true;
    // Consumes every unheld stream's received bytes after each read so the peer's windows keep
    // reopening.
    for (auto& [id, s] : streams_) {
      if (!s.hold && s.unconsumed > 0) {
        session_.consume(id, s.unconsumed);
        s.unconsumed = 0;
      }
    }
    co_return true;
  }

  boost::asio::ip::tcp::socket socket_;
  h2::Session session_;
  std::map<std::int32_t, Stream> streams_;
  // Receive buffer for a single read of up to 64 KiB.
  std::array<char, 65536> buffer_{};
  bool goaway_ = false;
  bool closed_ = false;
};

} // namespace ostrel::test
