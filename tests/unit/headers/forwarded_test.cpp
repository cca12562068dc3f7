#include "headers/forwarded.hpp"
#include "headers/proto_header.hpp"

#include <gtest/gtest.h>

namespace ostrel::http {
void PrintTo(const Header& header, std::ostream* os) {
  *os << header.name << ": " << header.value;
}
} // namespace ostrel::http

namespace ostrel::headers {
namespace {

using http::Headers;

struct Case {
  const char* name;
  Headers source;
  std::vector<std::string_view> extra;
  Headers expected;
};

TEST(Forwarded, Table) {
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> request(REQUEST_STRIPPED_HEADERS.begin(),
                                              REQUEST_STRIPPED_HEADERS.end());
  const std::vector<std::string_view> response(RESPONSE_STRIPPED_HEADERS.begin(),
                                               RESPONSE_STRIPPED_HEADERS.end());
  const std::vector<Case> cases = {
      {"empty source", {}, request, {}},
      {"connection names a custom header in any case",
       {{"connection", "close, X-Custom"}, {"x-custom", "1"}, {"a", "b"}, {"x-custom", "2"}},
       none,
       {{"a", "b"}}},
      {"two connection headers",
       {{"connection", "a"}, {"connection", "b"}, {"a", "1"}, {"b", "2"}, {"c", "3"}},
       none,
       {{"c", "3"}}},
      {"non-ascii connection value names nothing, a plain one still does",
       {{"connection", "a, \xc3\xa9"}, {"connection", "b"}, {"a", "1"}, {"b", "2"}},
       none,
       {{"a", "1"}}},
      {"control byte in a connection value",
       {{"connection", "a\x01"}, {"a", "1"}},
       none,
       {{"a", "1"}}},
      {"keep-alive, empty item and TE drop nothing beyond the fixed list",
       {{"connection", "Keep-Alive, , TE"}, {"x", "1"}, {"", "empty name"}},
       none,
       {{"x", "1"}, {"", "empty name"}}},
      {"hop-by-hop headers never pass",
       {{"te", "trailers"},
        {"trailer", "x"},
        {"upgrade", "h2c"},
        {"keep-alive", "5"},
        {"proxy-connection", "close"},
        {"proxy-authenticate", "Basic"},
        {"proxy-authorization", "Basic x"},
        {"transfer-encoding", "chunked"},
        {"trailers", "passes"},
        {"upgrade-insecure-requests", "1"}},
       none,
       {{"trailers", "passes"}, {"upgrade-insecure-requests", "1"}}},
      {"repeated name grouped in first-occurrence order",
       {{"a", "1"}, {"b", "x"}, {"a", "2"}, {"a", "3"}},
       none,
       {{"a", "1"}, {"a", "2"}, {"a", "3"}, {"b", "x"}}},
      {"request list",
       {{"host", "h"},
        {"expect", "100-continue"},
        {"content-length", "5"},
        {"x-ostrel-node", "n"},
        {"x-request-id", "r"},
        {"accept", "*/*"}},
       request,
       {{"accept", "*/*"}}},
      {"response list keeps host and expect",
       {{"x-ostrel-node", "n"},
        {"x-request-id", "r"},
        {"content-length", "5"},
        {"host", "h"},
        {"expect", "e"}},
       response,
       {{"host", "h"}, {"expect", "e"}}},
      {"extra names compared exactly",
       {{"x-request-ids", "1"}, {"hosts", "2"}},
       request,
       {{"x-request-ids", "1"}, {"hosts", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Headers before = c.source;
    EXPECT_EQ(forwarded(c.source, c.extra), c.expected);
    EXPECT_EQ(c.source, before);
  }
}

TEST(ConnectionTokens, SplitTrimLowerKeepEmpty) {
  std::vector<std::string> tokens{"earlier"};
  connection_tokens(tokens, " Keep-Alive ,\t,TE\t, X-Foo");
  EXPECT_EQ(tokens, (std::vector<std::string>{"earlier", "keep-alive", "", "te", "x-foo"}));
  tokens.clear();
  connection_tokens(tokens, "");
  EXPECT_EQ(tokens, (std::vector<std::string>{""}));
}

TEST(HeaderMap, AppendAndReplaceKeepGroups) {
  Headers h{{"a", "1"}, {"b", "2"}};
  append(h, "a", "3");
  append(h, "c", "4");
  EXPECT_EQ(h, (Headers{{"a", "1"}, {"a", "3"}, {"b", "2"}, {"c", "4"}}));
  replace(h, "a", "9");
  EXPECT_EQ(h, (Headers{{"b", "2"}, {"c", "4"}, {"a", "9"}}));
}

TEST(ToProtoHeader, CopiesBytes) {
  const http::Header header{"x-bin", std::string("\x80\xff\t v", 5)};
  const auto proto = to_proto_header(header);
  EXPECT_EQ(proto.name, "x-bin");
  EXPECT_EQ(proto.value, header.value);
}

} // namespace
} // namespace ostrel::headers
