#pragma once
// The client end of one HTTP/2 connection (cleartext with prior knowledge, or TLS with ALPN
// "h2"), for a few long-lived streams. Set-up (name resolution, TCP, the TLS handshake and
// the peer's first SETTINGS) is bounded as a whole by the connect timeout. While the
// connection lives it sends a PING every keep-alive interval, also without open streams, and
// closes when one stays unanswered for the keep-alive timeout.
//
// Everything runs on the strand given to `connect`; every member is called from it. The
// owner calls `close` when done: the connection's loops keep it alive until then.

#include "lib/h2/session.hpp"
#include "lib/h2/wakeup.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::h2 {

struct ClientEndpoint {
  bool tls = false;
  std::string host; // a name or an IP literal, without brackets
  std::uint16_t port = 0;
};

struct ClientOptions {
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(2)};
  std::chrono::nanoseconds keepalive_interval{std::chrono::seconds(15)};
  std::chrono::nanoseconds keepalive_timeout{std::chrono::seconds(5)};
  // A further CA certificate file (PEM) to trust beside the system's roots; empty for none.
  std::string extra_ca_file;
};

struct StreamEvent {
  enum class Kind : std::uint8_t { HeaderBlock, Data, End, Closed };
  Kind kind = Kind::Closed;
  Headers headers;              // Headers
  bool end_stream = false;      // Headers: the block ended the stream
  std::string data;             // Data
  std::uint32_t error = 0;      // Closed: the HTTP/2 error code
  bool connection_lost = false; // Closed: the connection went first
};

class ClientConnection final : public std::enable_shared_from_this<ClientConnection>,
                               public Events {
public:
  // Throws lib::Error naming the step that failed ("connection timed out", the resolver's,
  // socket's or TLS layer's error).
  static boost::asio::awaitable<std::shared_ptr<ClientConnection>>
  connect(boost::asio::any_io_executor strand, ClientEndpoint endpoint, ClientOptions options);

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
  ~ClientConnection() override;

  // Opens a stream with a body to follow; a negative value when the connection cannot.
  std::int32_t open_stream(const Headers& headers);
  // Queues body bytes (taken as they are, not copied) and waits until nghttp2 has taken
  // them (the peer's windows allow); a write of a few KiB waits only while more than that of
  // the stream's is not yet taken. False when the stream or the connection is gone.
  boost::asio::awaitable<bool> write(std::int32_t stream_id, std::string bytes);
  void end_stream(std::int32_t stream_id);
  // The next thing that happened on the stream; Closed once it is over (and from then on).
  boost::asio::awaitable<StreamEvent> next_event(std::int32_t stream_id);
  void reset_stream(std::int32_t stream_id);

  // Idempotent: closes the socket; every wait ends.
  void close();
  bool alive() const { return !dead_; }
  // Why the connection ended, when it did by itself.
  const std::string& failure() const { return failure_; }
  std::uint64_t pings_answered() const { return ping_acks_; }

  // Events
  void on_headers(std::int32_t stream_id, Headers headers, bool end_stream) override;
  void on_data(std::int32_t stream_id, std::string_view bytes) override;
  void on_remote_end(std::int32_t stream_id) override;
  void on_stream_close(std::int32_t stream_id, std::uint32_t error_code) override;
  void on_output_taken(std::int32_t stream_id) override;
  void on_ping_ack() override;
  void on_goaway(std::uint32_t error_code) override;

  struct Private;
  ClientConnection(Private, boost::asio::any_io_executor strand, ClientOptions options);

private:
  struct Stream {
    explicit Stream(const boost::asio::any_io_executor& executor)
        : readable(executor), writable(executor) {}
    std::deque<StreamEvent> events;
    bool closed = false;
    Wakeup readable;
    Wakeup writable;

    // Queues the stream's one Closed event; false when it had one already.
    bool close(std::uint32_t error, bool connection_lost) {
      if (closed)
        return false;
      closed = true;
      StreamEvent event;
      event.kind = StreamEvent::Kind::Closed;
      event.error = error;
      event.connection_lost = connection_lost;
      events.push_back(std::move(event));
      return true;
    }
    void wake() {
      readable.notify();
      writable.notify();
    }
  };

  boost::asio::awaitable<void> establish(ClientEndpoint endpoint);
  // The failure's text, empty on success.
  boost::asio::awaitable<std::string> establish_or_error(ClientEndpoint endpoint);
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> keepalive_loop();
  void fail(std::string reason);
  void kick() { write_wakeup_.notify(); }
  void note_preface(std::string_view bytes);
  Stream* find(std::int32_t stream_id);

  boost::asio::any_io_executor executor_;
  ClientOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_context_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  Session session_;
  Wakeup write_wakeup_;
  Wakeup settings_wakeup_;
  Wakeup ping_wakeup_;
  boost::asio::steady_timer keepalive_timer_;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::string preface_; // the first bytes of the peer, until its SETTINGS frame is whole
  bool settings_received_ = false;
  std::uint64_t ping_acks_ = 0;
  bool dead_ = false;
  std::string failure_;
};

} // namespace ostrel::h2
