/*
 * Tests decode_response_head, which turns a node's slot frame into a DecodedHead (status and
 * cleaned headers) or into ForwardError::invalid_response. The cases cover the accepted status
 * range, the refusal of every other payload kind, byte-level checks on header names and values,
 * lower-casing and filtering of names, and the cap on distinct header names. The file also defines
 * the PrintTo for http::Header that failure messages in this executable use.
 */
#include "router/http/response_head.hpp"

#include <gtest/gtest.h>

namespace ostrel::http {
// Prints an http::Header as "name: value" when a Headers comparison fails.
void PrintTo(const Header& header, std::ostream* os) {
  *os << header.name << ": " << header.value;
}
} // namespace ostrel::http

namespace ostrel::router::http {
namespace {

// Builds a frame that carries a ResponseHead. The first field is fixed at "r" for every case, so
// only the status and headers vary.
proto::SlotFrame head(std::uint32_t status, ostrel::http::Headers headers = {}) {
  return proto::SlotFrame{"r", proto::ResponseHead{status, std::move(headers)}};
}

TEST(DecodeResponseHead, StatusRange) {
  // Accepted statuses run from 200 through 999.
  for (std::uint32_t status : {200u, 204u, 503u, 999u}) {
    SCOPED_TRACE(status);
    const auto result = decode_response_head(head(status));
    ASSERT_TRUE(std::holds_alternative<DecodedHead>(result));
    EXPECT_EQ(std::get<DecodedHead>(result).status, status);
  }
  // Refused: 0, informational 1xx codes, 1000 and above. 65736 (65536 + 200) reads as 200 if cut
  // to 16 bits, so refusing it shows that the full 32-bit value is range-checked.
  for (std::uint32_t status : {0u, 100u, 101u, 199u, 1000u, 65536u + 200u}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(std::get<ForwardError>(decode_response_head(head(status))),
              ForwardError::invalid_response());
  }
}

TEST(DecodeResponseHead, RefusesOtherPayloads) {
  // Every payload alternative other than ResponseHead is invalid_response, including an empty
  // monostate.
  const std::vector<proto::Payload> payloads = {
      std::monostate{}, proto::SlotHello{}, proto::RequestHead{}, proto::Data{"x"},
      proto::BodyEnd{}, proto::Cancel{},    proto::SlotReady{}};
  for (const auto& payload : payloads) {
    EXPECT_EQ(std::get<ForwardError>(decode_response_head(proto::SlotFrame{"r", payload})),
              ForwardError::invalid_response());
  }
}

TEST(DecodeResponseHead, HeaderNamesAndValues) {
  struct Row {
    const char* what;
    proto::HttpHeader header;
    bool accepted;
  };
  // Names must be non-empty token characters, so punctuation is allowed but space, colon and bytes
  // above 0x7F are not. Values may contain tab, space and bytes 0x80–0xFF, but not CR, LF, DEL or
  // NUL. The NUL row builds its string with an explicit length of 3 so the byte is not lost at the
  // terminator.
  const std::vector<Row> rows = {
      {"plain", {"x-a", "b"}, true},
      {"empty value", {"x-a", ""}, true},
      {"high bytes", {"x-a", "\x80\xff"}, true},
      {"tab and space", {"x-a", "a\tb c"}, true},
      {"token punctuation", {"!#$%&'*+-.^_`|~", "v"}, true},
      {"line feed", {"x-a", "a\nb"}, false},
      {"carriage return", {"x-a", "a\rb"}, false},
      {"DEL", {"x-a", "a\x7f"}, false},
      {"NUL", {"x-a", std::string("a\0b", 3)}, false},
      {"space in name", {"x a", "v"}, false},
      {"colon in name", {"x:a", "v"}, false},
      {"empty name", {"", "v"}, false},
      {"non-ascii name", {"x\xc3\xa9", "v"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto result = decode_response_head(head(200, {row.header}));
    EXPECT_EQ(std::holds_alternative<DecodedHead>(result), row.accepted);
  }
}

TEST(DecodeResponseHead, FoldsCaseKeepsRepeatsAndFilters) {
  // The expected output lower-cases every name and groups both set-cookie values at that name's
  // first appearance, ahead of x-custom. It drops content-length, x-request-id, x-ostrel-node,
  // transfer-encoding, connection and the x-hidden header that connection names. host is kept on
  // the response side.
  const auto result = decode_response_head(head(201, {{"Set-Cookie", "a=1"},
                                                      {"X-Custom", "c"},
                                                      {"set-cookie", "b=2"},
                                                      {"Content-Length", "10"},
                                                      {"x-request-id", "theirs"},
                                                      {"x-ostrel-node", "theirs"},
                                                      {"connection", "x-hidden"},
                                                      {"x-hidden", "1"},
                                                      {"transfer-encoding", "chunked"},
                                                      {"host", "kept"}}));
  ASSERT_TRUE(std::holds_alternative<DecodedHead>(result));
  const auto& decoded = std::get<DecodedHead>(result);
  EXPECT_EQ(decoded.status, 201);
  EXPECT_EQ(
      decoded.headers,
      (ostrel::http::Headers{
          {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-custom", "c"}, {"host", "kept"}}));
}

TEST(DecodeResponseHead, TooManyDistinctNames) {
  ostrel::http::Headers headers;
  // Exactly MAX_RESPONSE_HEADER_NAMES distinct names is still accepted.
  for (std::size_t i = 0; i < MAX_RESPONSE_HEADER_NAMES; ++i) {
    headers.push_back({"h" + std::to_string(i), ""});
  }
  // Repeating a name already seen does not count against the limit.
  headers.push_back({"h0", "repeat is fine"});
  EXPECT_TRUE(std::holds_alternative<DecodedHead>(decode_response_head(head(200, headers))));
  // One further new name takes the count past the limit, and the head is refused.
  headers.push_back({"one-too-many", ""});
  EXPECT_TRUE(std::holds_alternative<ForwardError>(decode_response_head(head(200, headers))));
}

TEST(DecodeResponseHead, ManyValuesOfFewNamesPass) {
  // The cap counts names, not headers: MAX + 100 values of one name plus one other name pass. All
  // of them are kept in order, with the name lower-cased.
  ostrel::http::Headers headers(MAX_RESPONSE_HEADER_NAMES + 100, {"Set-Cookie", "v"});
  headers.push_back({"x-other", "w"});
  const auto result = decode_response_head(head(200, headers));
  ASSERT_TRUE(std::holds_alternative<DecodedHead>(result));
  const auto& decoded = std::get<DecodedHead>(result).headers;
  ASSERT_EQ(decoded.size(), headers.size());
  EXPECT_EQ(decoded.front(), (ostrel::http::Header{"set-cookie", "v"}));
  EXPECT_EQ(decoded.back(), (ostrel::http::Header{"x-other", "w"}));
}

} // namespace
} // namespace ostrel::router::http
