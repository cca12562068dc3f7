/*
 * Tests the gRPC length-prefixed stream: `append_message` writes frames and `Deframer` reads them
 * back from pieces of any size. The Deframer is driven by alternating `feed` (returns the bytes it
 * consumed) and `take` (hands over one finished message). It stops at each message end, refuses
 * bad prefixes, and can split a large message into head and tail through a callback.
 * Percent-encoding and the status-to-trailer conversion used for grpc-message are tested at the
 * end.
 */
#include "proto/grpc/framing.hpp"
#include "proto/grpc/percent.hpp"
#include "proto/grpc/status_fields.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ostrel::grpc {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kLimit = 327'680;

// Builds a five-byte prefix by hand: the flag, then the length big-endian. For example, 0x010203
// gives 00 00 01 02 03.
std::string prefix(unsigned char flag, std::uint32_t length) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  out[1] = static_cast<char>(length >> 24);
  out[2] = static_cast<char>(length >> 16);
  out[3] = static_cast<char>(length >> 8);
  out[4] = static_cast<char>(length);
  return out;
}

// Feeds `bytes` in pieces of `piece` bytes, collecting messages until an error.
std::vector<std::string> deframe(Deframer& deframer, const std::string& bytes, std::size_t piece) {
  std::vector<std::string> messages;
  std::size_t at = 0;
  while (at < bytes.size() && !deframer.error()) {
    const auto chunk = std::string_view(bytes).substr(at, piece);
    // `feed` may consume less than it is offered, so `at` advances by `used` and the rest of the
    // piece is offered again on the next pass.
    const std::size_t used = deframer.feed(chunk);
    at += used;
    if (auto message = deframer.take())
      messages.push_back(std::move(*message));
    // Consuming nothing without an error means no progress is possible, so the loop reports it and
    // leaves.
    if (used == 0 && !deframer.error())
      ADD_FAILURE() << "deframer stalled at " << at;
    if (used == 0)
      break;
  }
  return messages;
}

TEST(Framing, AppendWritesFlagZeroAndBigEndianLength) {
  std::string out;
  append_message(out, std::string(0x010203, 'x'));
  EXPECT_EQ(out.substr(0, 5), prefix(0, 0x010203));
  EXPECT_EQ(out.size(), 5u + 0x010203);
}

TEST(Framing, RoundTripInEveryPieceSize) {
  const std::vector<std::string> sent = {"", "a", std::string(70'000, 'b'), "\0\1\2"};
  std::string stream;
  for (const auto& m : sent)
    append_message(stream, m);
  // Pieces of 1, 2, 5 and 7 bytes cut the five-byte prefix at differing offsets. A 65536-byte
  // piece is smaller than the 70000-byte message, so that message arrives across several feeds.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7},
                            std::size_t{65'536}, stream.size()}) {
    SCOPED_TRACE(piece);
    Deframer deframer(kLimit);
    EXPECT_EQ(deframe(deframer, stream, piece), sent);
    EXPECT_FALSE(deframer.error());
    EXPECT_TRUE(deframer.at_boundary());
  }
}

TEST(Framing, TakeIntoAReusedString) {
  const std::vector<std::string> sent = {std::string(70'000, 'b'), "a", "", "\0\1\2", "cd"};
  std::string stream;
  for (const auto& m : sent)
    append_message(stream, m);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{65'536}, stream.size()}) {
    SCOPED_TRACE(piece);
    Deframer deframer(kLimit);
    std::vector<std::string> received;
    std::string message = "left over";
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t used = deframer.feed(std::string_view(stream).substr(at, piece));
      ASSERT_GT(used, 0u);
      at += used;
      // When `take` has nothing, the string keeps its previous contents. The else branch checks
      // exactly that.
      if (deframer.take(message)) {
        received.push_back(message);
      } else {
        EXPECT_EQ(message, received.empty() ? "left over" : received.back());
      }
    }
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(deframer.at_boundary());
    // After the last message, nothing is left to take.
    EXPECT_FALSE(deframer.take(message));
  }
}

TEST(Framing, SmallMessagesReuseAGivenBackBuffer) {
  const std::vector<std::string> sent = {std::string(100, 'a'), std::string(40, 'b'),
                                         std::string(200, 'c')};
  std::string stream;
  for (const auto& m : sent)
    append_message(stream, m);
  Deframer deframer(kLimit);
  const char* previous = nullptr;
  std::size_t at = 0;
  for (const auto& expected : sent) {
    at += deframer.feed(std::string_view(stream).substr(at));
    Message message;
    ASSERT_TRUE(deframer.take(message));
    EXPECT_EQ(message.head, expected);
    if (previous) {
      // Once a buffer has been handed back with `recycle_message_buffer`, the next small message
      // is expected to land in the same storage.
      EXPECT_EQ(message.head.data(), previous);
    }
    previous = message.head.data();
    recycle_message_buffer(std::move(message.head));
  }
  EXPECT_TRUE(deframer.at_boundary());
}

// Splits a message that starts "head:" after those five bytes, once it sees them.
std::optional<std::size_t> split_after_marker(std::string_view first, std::size_t) {
  if (first.size() < 5)
    return "head:"sv.starts_with(first) ? std::nullopt : std::optional<std::size_t>(0);
  return first.starts_with("head:") ? 5 : 0;
}

TEST(Framing, SplitMessagesComeInTwoPartsAndTheRestWhole) {
  const struct {
    std::string message;
    std::string head; // empty: not split
  } sent[] = {
      {"head:" + std::string(70'000, 'b'), "head:"},
      {"head:" + std::string(4'000, 'c'), ""}, // too small to be worth it
      {"hea" + std::string(5'000, 'd'), ""},
      {"", ""},
      {"head:" + std::string(300'000, 'e'), "head:"},
      {std::string(4'096, 'f'), ""},
  };
  std::string stream;
  for (const auto& m : sent)
    append_message(stream, m.message);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{16'384}, stream.size()}) {
    SCOPED_TRACE(piece);
    Deframer deframer(kLimit, split_after_marker);
    std::vector<Message> received;
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t used = deframer.feed(std::string_view(stream).substr(at, piece));
      ASSERT_GT(used, 0u);
      at += used;
      Message message;
      if (deframer.take(message))
        received.push_back(std::move(message));
    }
    ASSERT_EQ(received.size(), std::size(sent));
    for (std::size_t i = 0; i < received.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(received[i].head + received[i].tail, sent[i].message);
      // An empty tail means no split happened, and then "" is compared with the expected head.
      EXPECT_EQ(received[i].tail.empty() ? "" : received[i].head, sent[i].head);
    }
    EXPECT_TRUE(deframer.at_boundary());
  }
}

TEST(Framing, PrefixChecks) {
  struct Case {
    const char* name;
    unsigned char flag;
    std::uint32_t length;
    std::optional<Code> code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", 0, 327'680, std::nullopt, ""},
      {"one byte over", 0, 327'681, Code::OutOfRange,
       "Error, decoded message length too large: found 327681 bytes, the limit is: 327680 bytes"},
      {"largest length", 0, 0xFFFFFFFF, Code::OutOfRange,
       "Error, decoded message length too large: found 4294967295 bytes, the limit is: 327680 "
       "bytes"},
      {"compressed flag", 1, 3, Code::Internal,
       "protocol error: received message with compressed-flag but no grpc-encoding was "
       "specified"},
      {"unknown flag", 2, 3, Code::Internal,
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 "
       "and 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deframer deframer(kLimit);
    // The prefix is consumed even when it is refused, so the caller sees five bytes used.
    EXPECT_EQ(deframer.feed(prefix(c.flag, c.length)), 5u);
    if (!c.code) {
      EXPECT_FALSE(deframer.error());
      // When accepted, `wanted` reports how many body bytes the prefix announced.
      EXPECT_EQ(deframer.wanted(), c.length);
      continue;
    }
    ASSERT_TRUE(deframer.error());
    EXPECT_EQ(deframer.error()->code, *c.code);
    EXPECT_EQ(deframer.error()->message, c.message);
    // The body is never taken once the prefix failed.
    EXPECT_EQ(deframer.wanted(), 0u);
    EXPECT_EQ(deframer.feed("abc"), 0u);
  }
}

TEST(Framing, LimitMessageIsDeliveredWhole) {
  std::string stream;
  append_message(stream, std::string(kLimit, 'z'));
  Deframer deframer(kLimit);
  auto messages = deframe(deframer, stream, 16'384);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), kLimit);
}

TEST(Framing, FeedStopsAtTheEndOfOneMessage) {
  std::string stream;
  append_message(stream, "one");
  append_message(stream, "two");
  // Built with no limit value. The two messages take 5 + 3 = 8 bytes each, and `feed` stops after
  // the first eight of the sixteen it is offered.
  Deframer deframer(std::nullopt);
  EXPECT_EQ(deframer.feed(stream), 8u);
  EXPECT_EQ(deframer.wanted(), 0u);
  EXPECT_EQ(deframer.take(), "one");
  EXPECT_EQ(deframer.feed(std::string_view(stream).substr(8)), 8u);
  EXPECT_EQ(deframer.take(), "two");
  EXPECT_FALSE(deframer.take());
}

TEST(Framing, EncodedLimitText) {
  EXPECT_EQ(encoded_too_large(327'681, 327'680),
            "Error, encoded message length too large: found 327681 bytes, the limit is: 327680 "
            "bytes");
}

TEST(Percent, EncodeAndDecodeTable) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text, with: punctuation!", "plain text, with: punctuation!"},
      {"100%", "100%25"},
      {"line\nbreak\ttab", "line%0Abreak%09tab"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("\0\x7F~ ", 4), "%00%7F~ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(percent_encode(c.plain), c.encoded);
    EXPECT_EQ(percent_decode(c.encoded), c.plain);
  }
  // Malformed escapes survive as they stand.
  for (const std::string text : {"%", "%4", "%zz", "50%-off", "%%41"}) {
    SCOPED_TRACE(text);
    // In "%%41", the first '%' is followed by "%4", which is not two hex digits, so it stays.
    // "%41" then decodes to 'A'.
    const std::string expected = text == "%%41" ? "%A" : text;
    EXPECT_EQ(percent_decode(text), expected);
  }
}

TEST(StatusFields, RoundTripThroughTrailers) {
  Status status = make_status(Code::OutOfRange, "too big: 100%\n");
  status.metadata.emplace_back("grpc-accept-encoding", "identity");
  // The status becomes trailer fields. `make_status` supplies code and message, and the metadata
  // entry added above becomes the third field.
  const auto fields = status_fields(status);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (http::Header{"grpc-status", "11"}));
  // The message is percent-encoded, so '%' becomes %25 and the newline becomes %0A. Parsing
  // decodes it back to equal the original status.
  EXPECT_EQ(fields[1], (http::Header{"grpc-message", "too big: 100%25%0A"}));
  EXPECT_EQ(parse_status(fields), status);

  EXPECT_EQ(status_fields(Status{}), (http::Headers{{"grpc-status", "0"}}));
  // No status is parsed when grpc-status is missing or not a number. A number outside the known
  // codes, such as 99, maps to Unknown.
  EXPECT_FALSE(parse_status({{"content-type", "application/grpc"}}));
  EXPECT_FALSE(parse_status({{"grpc-status", "x1"}}));
  EXPECT_EQ(parse_status({{"grpc-status", "99"}})->code, Code::Unknown);
}

} // namespace
} // namespace ostrel::grpc
