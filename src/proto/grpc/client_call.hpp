#pragma once
// The client side of one gRPC call on an HTTP/2 client connection: the request headers,
// framed messages out, framed messages in, and the final status from the trailers or from a
// trailers-only answer. Runs on the connection's strand.

#include "lib/h2/client_connection.hpp"
#include "proto/grpc/framing.hpp"
#include "proto/grpc/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel::grpc {

// What a client accepts per message when the caller sets no limit of its own.
inline constexpr std::size_t CLIENT_DEFAULT_RECEIVE_LIMIT = 4u << 20;

struct CallTarget {
  std::string scheme;    // "http" or "https"
  std::string authority; // host[:port] as the peer is addressed
  std::string path;      // "/package.Service/Method"
};

// The gRPC name of a code ("UNAUTHENTICATED").
std::string_view code_name(Code code);
// "<CODE>: <message as a quoted, escaped text>", for logs and error values.
std::string describe(const Status& status);

class ClientCall {
public:
  // Opens the call's stream. Metadata names must be lower case; values must be valid
  // header values (the caller checks). UNKNOWN "Service was not ready: ..." when the
  // connection cannot take a new stream.
  static std::variant<ClientCall, Status> start(std::shared_ptr<h2::ClientConnection> connection,
                                                const CallTarget& target, const Metadata& metadata);

  ClientCall(ClientCall&&) noexcept = default;
  ClientCall& operator=(ClientCall&&) noexcept = default;
  ~ClientCall();

  // Frames and sends one message; waits until the connection has taken it, a small one only
  // while more than a few KiB of the call's are unsent (see ClientConnection::write). False
  // when the call is over (read() then gives its status).
  boost::asio::awaitable<bool> send(std::string_view message);
  // Half-closes the request side.
  void finish_sending();
  // The next message, or the call's end: the status of the trailers (Ok for a clean end),
  // or one made from the transport's failure.
  boost::asio::awaitable<std::variant<std::string, Status>> read();

private:
  ClientCall(std::shared_ptr<h2::ClientConnection> connection, std::int32_t stream_id)
      : connection_(std::move(connection)), stream_id_(stream_id),
        deframer_(CLIENT_DEFAULT_RECEIVE_LIMIT) {}

  std::optional<Status> take_headers(const h2::StreamEvent& event);

  std::shared_ptr<h2::ClientConnection> connection_;
  std::int32_t stream_id_ = -1;
  Deframer deframer_;
  std::string inbound_;
  std::size_t inbound_offset_ = 0;
  bool headers_seen_ = false;
  std::optional<Status> final_;
};

} // namespace ostrel::grpc
