/*
 * Tests the header filtering in forwarded: it drops hop-by-hop headers, the names listed in
 * Connection values and an extra list, then groups repeated names in order of first occurrence.
 * expect_every_form checks that forwarded_in_place and ForwardedView's positions give the same
 * result as forwarded. The other tests cover grouped across SMALL_HEADER_COUNT, connection_tokens,
 * append and replace, and to_proto_header.
 */
#include "headers/forwarded.hpp"
#include "headers/proto_header.hpp"

#include <gtest/gtest.h>

namespace ostrel::http {
// Lets gtest print a Header as "name: value" in failure messages.
void PrintTo(const Header& header, std::ostream* os) {
  *os << header.name << ": " << header.value;
}
} // namespace ostrel::http

namespace ostrel::headers {
namespace {

using http::Headers;

// forwarded_in_place and ForwardedView give what forwarded gives.
void expect_every_form(const Headers& source, std::span<const std::string_view> extra,
                       const Headers& expected) {
  EXPECT_EQ(forwarded(source, extra), expected);
  Headers owned = source;
  forwarded_in_place(owned, extra);
  EXPECT_EQ(owned, expected);
  // positions() are indexes into `source`, so taking those headers in order must rebuild
  // `expected`.
  const ForwardedView view(source, extra);
  Headers picked;
  for (const std::uint32_t at : view.positions())
    picked.push_back(source.at(at));
  EXPECT_EQ(picked, expected);
  EXPECT_EQ(view.size(), expected.size());
}

// One table row: the input headers, the extra names to strip, and the headers forwarded should
// return.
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
  // Connection items match names in any case. A Connection value holding a non-ASCII or control
  // byte names nothing, not even its plain items: "a, é" keeps a, while the separate "b" still
  // drops b. Keep-Alive, TE and empty items add nothing beyond the fixed list. Names are compared
  // exactly, so "trailers" and "hosts" pass.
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
    // Checks that forwarded leaves its input unchanged.
    EXPECT_EQ(c.source, before);
    expect_every_form(c.source, c.extra, c.expected);
  }
}

// More headers than the linear scan takes, more Connection items than it holds at hand.
TEST(Forwarded, LongListsFollowTheSameRules) {
  Headers source;
  Headers expected;
  // One Connection value naming x-gone-0 through x-gone-19, with the first name in mixed case.
  std::string connection = "X-Gone-0";
  for (int i = 1; i < 20; ++i)
    connection += ", x-gone-" + std::to_string(i);
  source.push_back({"connection", connection});
  // Each round adds three headers, so source holds 301: every x-gone and te header is dropped, and
  // only the n0 to n6 headers survive.
  for (int i = 0; i < 100; ++i) {
    source.push_back({"x-gone-" + std::to_string(i % 20), "v"});
    source.push_back({"n" + std::to_string(i % 7), std::to_string(i)});
    source.push_back({"te", "trailers"});
  }
  // n0 gets the values 0, 7, …, 98, n1 gets 1, 8, …, 99, and so on, grouped in first-occurrence
  // order.
  for (int name = 0; name < 7; ++name) {
    for (int i = name; i < 100; i += 7)
      expected.push_back({"n" + std::to_string(name), std::to_string(i)});
  }
  ASSERT_GT(source.size(), SMALL_HEADER_COUNT);
  expect_every_form(source, {}, expected);

  // Already grouped, past the scan's size: unchanged.
  Headers plain;
  for (std::size_t i = 0; i < 2 * SMALL_HEADER_COUNT; ++i)
    plain.push_back({"h" + std::to_string(i / 3), std::to_string(i)});
  expect_every_form(plain, {}, plain);
}

// Sizes on both sides of SMALL_HEADER_COUNT, plus zero and 500, must all give the same grouping.
TEST(Grouped, MapOrderAtEverySize) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{9},
                                  SMALL_HEADER_COUNT, SMALL_HEADER_COUNT + 1, std::size_t{500}}) {
    SCOPED_TRACE(count);
    Headers source;
    for (std::size_t i = 0; i < count; ++i)
      source.push_back({"g" + std::to_string((i * 7) % 5), std::to_string(i)});
    Headers expected;
    for (std::size_t group = 0; group < 5; ++group) {
      // Groups in order of first occurrence: the i = 0..4 give 0, 2, 4, 1, 3.
      const std::size_t name = (group * 7) % 5;
      for (std::size_t i = 0; i < count; ++i) {
        if ((i * 7) % 5 == name)
          expected.push_back(source[i]);
      }
    }
    EXPECT_EQ(grouped(source), expected);
  }
}

TEST(ConnectionTokens, SplitTrimLowerKeepEmpty) {
  std::vector<std::string> tokens{"earlier"};
  // Items are split on commas, trimmed of spaces and tabs, and lowercased. The empty item between
  // the commas is kept, and earlier entries stay in place.
  connection_tokens(tokens, " Keep-Alive ,\t,TE\t, X-Foo");
  EXPECT_EQ(tokens, (std::vector<std::string>{"earlier", "keep-alive", "", "te", "x-foo"}));
  tokens.clear();
  connection_tokens(tokens, "");
  // An empty value still yields one empty token.
  EXPECT_EQ(tokens, (std::vector<std::string>{""}));
}

TEST(HeaderMap, AppendAndReplaceKeepGroups) {
  Headers h{{"a", "1"}, {"b", "2"}};
  // append puts the value after the last header of the same name, so a:3 lands before b; a new
  // name goes to the end.
  append(h, "a", "3");
  append(h, "c", "4");
  EXPECT_EQ(h, (Headers{{"a", "1"}, {"a", "3"}, {"b", "2"}, {"c", "4"}}));
  // replace removes every a and adds the single new one at the end.
  replace(h, "a", "9");
  EXPECT_EQ(h, (Headers{{"b", "2"}, {"c", "4"}, {"a", "9"}}));
}

TEST(ToProtoHeader, CopiesBytes) {
  // The explicit length of 5 keeps all bytes, including 0x80 and 0xff, which must come through
  // unchanged.
  const http::Header header{"x-bin", std::string("\x80\xff\t v", 5)};
  const auto proto = to_proto_header(header);
  EXPECT_EQ(proto.name, "x-bin");
  EXPECT_EQ(proto.value, header.value);
}

} // namespace
} // namespace ostrel::headers
