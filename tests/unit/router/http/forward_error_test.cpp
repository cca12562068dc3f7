/*
 * Checks, for every ForwardError factory, its HTTP status, error kind, message and finish reason.
 * It also checks that response() builds the JSON body with the error object, request id and
 * status, adds content-type and x-request-id headers, and adds retry-after of 1 only for the two
 * 503 errors. Each row also checks that the trace records the status and finish reason.
 */
#include "router/http/forward_error.hpp"

#include <gtest/gtest.h>

namespace ostrel::router::http {
namespace {

// A fixed id, expected both in the body and in the x-request-id header.
const std::string rid = "0b6b1a52-1c9e-4d8e-9c4a-3f2f3c1d2e10";

struct Row {
  ForwardError error;
  std::uint16_t status;
  const char* kind;
  const char* message;
  const char* reason;
  // Only the queue_full and queue_timeout rows set this.
  bool retry_after;
};

TEST(ForwardError, EveryVariant) {
  const std::vector<Row> rows = {
      {ForwardError::invalid_request(ForwardError::invalid_content_length), 400, "invalid_request",
       "invalid Content-Length", "request_rejected", false},
      {ForwardError::invalid_request(ForwardError::length_mismatch), 400, "invalid_request",
       "Content-Length does not match request body", "request_rejected", false},
      {ForwardError::client_body(), 400, "invalid_request",
       "client request body failed while streaming", "client_disconnected", false},
      {ForwardError::too_large(), 413, "request_too_large", "request body is too large",
       "request_rejected", false},
      {ForwardError::queue_full(), 503, "router_busy", "router queue is full", "queue_full", true},
      {ForwardError::queue_timeout(), 503, "no_node", "no compatible node has an available slot",
       "queue_timeout", true},
      {ForwardError::tunnel(), 502, "server_transport",
       "Ostrel Server tunnel failed; execution outcome is unknown and was not retried",
       "tunnel_disconnected", false},
      {ForwardError::body_tunnel(), 502, "server_transport",
       "tunnel failed; execution outcome is unknown and was not retried", "tunnel_disconnected",
       false},
      {ForwardError::invalid_response(), 502, "server_transport",
       "Ostrel Server tunnel failed; execution outcome is unknown and was not retried",
       "invalid_response", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.error.status(), row.status);
    EXPECT_EQ(row.error.error_kind(), row.kind);
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.finish_reason(), row.reason);

    RequestTrace trace(rid);
    const auto answer = row.error.response(trace);
    EXPECT_EQ(answer.status, row.status);
    // The body is compared as exact bytes, so key order and spacing must match. No message
    // contains a quote or backslash, so none needs escaping.
    EXPECT_EQ(answer.body, std::string(R"({"error":{"kind":")") + row.kind + R"(","message":")" +
                               row.message + R"("},"request_id":")" + rid +
                               R"(","status":"ERROR"})");
    ostrel::http::Headers expected{{"content-type", "application/json"}, {"x-request-id", rid}};
    if (row.retry_after)
      expected.push_back({"retry-after", "1"});
    EXPECT_EQ(answer.headers, expected);
    // Only the HTTP status and finish reason of the snapshot are checked.
    const auto recorded = trace.snapshot(std::chrono::steady_clock::now());
    EXPECT_EQ(recorded.http_status, row.status);
    EXPECT_EQ(recorded.finish_reason, row.reason);
  }
}

} // namespace
} // namespace ostrel::router::http
