#pragma once
// Every failure on the road of POST /execute, and the router's JSON error answer for it.

#include "lib/http/exchange.hpp"
#include "router/http/request_trace.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel::router::http {

class ForwardError {
public:
  enum class Kind : std::uint8_t {
    InvalidRequest,
    ClientBody,
    TooLarge,
    QueueFull,
    QueueTimeout,
    Tunnel,
    BodyTunnel,
    InvalidResponse,
  };

  // The two messages an InvalidRequest may carry.
  static constexpr std::string_view invalid_content_length = "invalid Content-Length";
  static constexpr std::string_view length_mismatch = "Content-Length does not match request body";

  static ForwardError invalid_request(std::string_view message) {
    return ForwardError(Kind::InvalidRequest, message);
  }
  static ForwardError client_body() { return ForwardError(Kind::ClientBody); }
  static ForwardError too_large() { return ForwardError(Kind::TooLarge); }
  static ForwardError queue_full() { return ForwardError(Kind::QueueFull); }
  static ForwardError queue_timeout() { return ForwardError(Kind::QueueTimeout); }
  static ForwardError tunnel() { return ForwardError(Kind::Tunnel); }
  static ForwardError body_tunnel() { return ForwardError(Kind::BodyTunnel); }
  static ForwardError invalid_response() { return ForwardError(Kind::InvalidResponse); }

  Kind kind() const { return kind_; }
  std::uint16_t status() const;
  std::string_view error_kind() const;
  std::string_view message() const;
  std::string_view finish_reason() const;
  // "retry-after: 1" for the two 503 variants, nothing otherwise.
  ostrel::http::Headers extra_headers() const;

  bool operator==(const ForwardError&) const = default;

  // The complete error answer.
  struct Answer {
    std::uint16_t status = 0;
    ostrel::http::Headers headers;
    std::string body;
  };
  // Records the status and finish reason in `trace` and builds the answer: compact JSON,
  // keys in byte order, with content-type, x-request-id and the extra headers.
  Answer response(RequestTrace& trace) const;

private:
  explicit ForwardError(Kind kind, std::string_view message = {})
      : kind_(kind), message_(message) {}

  Kind kind_;
  std::string_view message_; // InvalidRequest only; always one of the constants above
};

// A value or the failure that ends the request.
template <class T> using Forwarded = std::variant<T, ForwardError>;

// Writes a whole error answer (head, body, end).
boost::asio::awaitable<void> send_answer(ostrel::http::Response& response,
                                         ForwardError::Answer answer);

} // namespace ostrel::router::http
