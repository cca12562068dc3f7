/*
 * Maps each ForwardError kind to its HTTP status, public error kind, message and finish reason
 * through matching switches, then builds and writes the router's JSON error answer. response()
 * records the outcome in the trace before it builds the answer. send_answer writes the head, the
 * body and an empty trailer set in that order, and stops at the first write that fails.
 */
#include "router/http/forward_error.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::router::http {

std::uint16_t ForwardError::status() const {
  switch (kind_) {
  case Kind::InvalidRequest:
  case Kind::ClientBody:
    return 400;
  case Kind::TooLarge:
    return 413;
  case Kind::QueueFull:
  case Kind::QueueTimeout:
    return 503;
  case Kind::Tunnel:
  case Kind::BodyTunnel:
  case Kind::InvalidResponse:
    return 502;
  }
  // Reached only for a kind value outside the enumerators, since every listed kind returns inside
  // the switch.
  return 500;
}

std::string_view ForwardError::error_kind() const {
  switch (kind_) {
  case Kind::InvalidRequest:
  case Kind::ClientBody:
    return "invalid_request";
  case Kind::TooLarge:
    return "request_too_large";
  case Kind::QueueFull:
    return "router_busy";
  case Kind::QueueTimeout:
    return "no_node";
  case Kind::Tunnel:
  case Kind::BodyTunnel:
  case Kind::InvalidResponse:
    return "server_transport";
  }
  return "";
}

std::string_view ForwardError::message() const {
  switch (kind_) {
  case Kind::InvalidRequest:
    // InvalidRequest is the only kind whose text is the stored message_ rather than a fixed
    // string.
    return message_;
  case Kind::ClientBody:
    return "client request body failed while streaming";
  case Kind::TooLarge:
    return "request body is too large";
  case Kind::QueueFull:
    return "router queue is full";
  case Kind::QueueTimeout:
    return "no compatible node has an available slot";
  case Kind::Tunnel:
  case Kind::InvalidResponse:
    return "Ostrel Server tunnel failed; execution outcome is unknown and was not retried";
  case Kind::BodyTunnel:
    return "tunnel failed; execution outcome is unknown and was not retried";
  }
  return "";
}

std::string_view ForwardError::finish_reason() const {
  switch (kind_) {
  case Kind::InvalidRequest:
  case Kind::TooLarge:
    // Both refusals made before forwarding share one finish reason, while ClientBody is recorded
    // as the client disconnecting.
    return finish::request_rejected;
  case Kind::ClientBody:
    return finish::client_disconnected;
  case Kind::QueueFull:
    return finish::queue_full;
  case Kind::QueueTimeout:
    return finish::queue_timeout;
  case Kind::Tunnel:
  case Kind::BodyTunnel:
    return finish::tunnel_disconnected;
  case Kind::InvalidResponse:
    return finish::invalid_response;
  }
  return finish::client_disconnected;
}

ostrel::http::Headers ForwardError::extra_headers() const {
  // Only the two 503 kinds get retry-after, which tells the client to retry after one second.
  if (kind_ == Kind::QueueFull || kind_ == Kind::QueueTimeout)
    return {{"retry-after", "1"}};
  return {};
}

ForwardError::Answer ForwardError::response(RequestTrace& trace) const {
  // The trace is updated even when the answer is never written, because writing happens later in
  // send_answer.
  trace.set_outcome(status(), finish_reason());
  // nlohmann's objects are std::map<std::string, ...>: members come out in byte order.
  const nlohmann::json document = {
      {"error", {{"kind", error_kind()}, {"message", message()}}},
      {"request_id", std::string(trace.request_id())},
      {"status", "ERROR"},
  };
  Answer answer;
  answer.status = status();
  answer.body = document.dump();
  answer.headers = {{"content-type", "application/json"},
                    {"x-request-id", std::string(trace.request_id())}};
  // Extra headers come after the two fixed ones, so a queue error carries three headers.
  for (auto& header : extra_headers())
    answer.headers.push_back(std::move(header));
  return answer;
}

boost::asio::awaitable<void> send_answer(ostrel::http::Response& response,
                                         ForwardError::Answer answer) {
  const bool head_written = co_await response.write_head(answer.status, std::move(answer.headers));
  // A failed head write skips the body and the end, and a failed body write skips the end.
  if (!head_written)
    co_return;
  const bool body_written = co_await response.write_body(std::move(answer.body));
  if (!body_written)
    co_return;
  ostrel::http::Headers no_trailers;
  co_await response.finish(std::move(no_trailers));
}

} // namespace ostrel::router::http
