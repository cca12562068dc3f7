/*
 * Checks how the router builds the header list it forwards to a node from a client's request
 * headers. Each table row gives the client headers, an optional declared body length and the exact
 * list expected out. The same expectation is checked against request_head_headers and against both
 * the copying and the moving overloads of request_head, so the three cannot drift apart.
 * preferred_node is tested on its own, for which x-ostrel-node value it honours.
 */
#include "router/http/request_head.hpp"

#include <gtest/gtest.h>

// PrintTo for http::Header comes with response_head_test.cpp, in the same executable.
namespace ostrel::http {
void PrintTo(const Header& header, std::ostream* os);
} // namespace ostrel::http

namespace ostrel::proto {
// Prints a proto::HttpHeader as "name: value" in gtest failure messages instead of as raw bytes.
void PrintTo(const HttpHeader& header, std::ostream* os) {
  *os << header.name << ": " << header.value;
}
} // namespace ostrel::proto

namespace ostrel::router::http {
namespace {

using ostrel::http::Headers;

TEST(RequestHead, Table) {
  // A case: the client headers, the body length the client declared (absent when none) and the
  // exact header list the node should receive.
  struct Row {
    const char* what;
    Headers client;
    std::optional<std::uint64_t> declared;
    Headers sent;
  };
  const std::string long_value(100, 'v');
  // Row two expects that host, expect, x-ostrel-node and the client's own x-request-id and
  // content-length are dropped. Repeated names are grouped at the first appearance of the name, in
  // their original order, so both accept values come before x-multi. The router's request id and
  // the declared length 7 are appended last. Row three drops hop-by-hop headers and x-hop, which
  // the connection value names. Row four shows that a declared length of 0 still emits
  // content-length, unlike an absent length.
  const std::vector<Row> rows = {
      {"nothing to forward, no length", {}, std::nullopt, {{"x-request-id", "req-1"}}},
      {"the router's own names replaced, map order kept",
       {{"host", "h"},
        {"accept", "*/*"},
        {"x-request-id", "theirs"},
        {"content-length", "7"},
        {"x-multi", "1"},
        {"expect", "100-continue"},
        {"x-ostrel-node", "n1"},
        {"accept", "text/plain"},
        {"x-long", long_value}},
       7,
       {{"accept", "*/*"},
        {"accept", "text/plain"},
        {"x-multi", "1"},
        {"x-long", long_value},
        {"x-request-id", "req-1"},
        {"content-length", "7"}}},
      {"hop-by-hop and Connection-named headers dropped",
       {{"connection", "X-Hop, keep-alive"},
        {"x-hop", "1"},
        {"keep-alive", "5"},
        {"transfer-encoding", "chunked"},
        {"te", "trailers"},
        {"x-kept", "2"}},
       std::nullopt,
       {{"x-kept", "2"}, {"x-request-id", "req-1"}}},
      {"zero length declared",
       {{"a", "b"}},
       0,
       {{"a", "b"}, {"x-request-id", "req-1"}, {"content-length", "0"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(request_head_headers(row.client, "req-1", row.declared), row.sent);
    ostrel::http::Headers expected;
    for (const auto& header : row.sent)
      expected.push_back({header.name, header.value});

    // A snapshot taken before the call lets the test prove that the const-reference overload
    // leaves the client's headers untouched.
    const Headers before = row.client;
    const auto copied = request_head(row.client, "req-1", row.declared);
    EXPECT_EQ(row.client, before);
    EXPECT_EQ(copied.headers, expected);
    EXPECT_EQ(copied.content_length, row.declared);

    // A separate copy is moved in so the rvalue overload is exercised; its result must equal the
    // copying overload's.
    Headers owned = row.client;
    const auto moved = request_head(std::move(owned), "req-1", row.declared);
    EXPECT_EQ(moved.headers, expected);
    EXPECT_EQ(moved.content_length, row.declared);
  }
}

TEST(PreferredNode, FirstValueWhenValid) {
  struct Row {
    Headers headers;
    std::optional<std::string> node;
  };
  // Only the first x-ostrel-node value counts. If that value is invalid (it contains a space, or
  // bytes outside ASCII), the result is empty, even when a later value such as n2 would be valid.
  const std::vector<Row> rows = {
      {{}, std::nullopt},
      {{{"x-ostrel-node", "n1"}, {"x-ostrel-node", "n2"}}, "n1"},
      {{{"x-ostrel-node", "bad node"}, {"x-ostrel-node", "n2"}}, std::nullopt},
      {{{"x-ostrel-node", "n\xc3\xa9"}}, std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(preferred_node(row.headers), row.node);
}

} // namespace
} // namespace ostrel::router::http
