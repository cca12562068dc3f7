/*
 * Checks the Protobuf codec against byte-exact tables. The `examples` rows must encode to exactly
 * their bytes and decode back. The `lenient` rows are inputs the encoder never writes but that
 * must still decode. The `failures` rows must be refused with an error naming the field path. The
 * same three tables also check `decode_frame` and the data-frame split helpers
 * (`data_frame_head_size`, `data_frame`), so one new row is tested by several TESTs at once. Wire
 * bytes are written as spaced hex and converted by `bytes()`, and compared through `hex()`.
 */
#include "proto/codec.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <variant>

namespace ostrel::proto {
namespace {

using AnyMessage = std::variant<SupervisorStatus, SupervisorAck, SlotFrame, SlotHello, RequestHead,
                                ResponseHead, HttpHeader, Cancel, BodyEnd, SlotReady>;

// "0A 03 61" -> the three bytes; spaces are ignored.
std::string bytes(std::string_view hex) {
  std::string out;
  // `high` is -1 while no nibble is pending. A lone trailing digit therefore never reaches `out`.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') {
      continue;
    }
    // Digits subtract '0'. Letters are lowercased by OR-ing 0x20, so 'A' and 'a' both give 10. For
    // "0A", '0' is held as 0, then 'A' gives 10 and the byte 0x0A is pushed.
    const int nibble = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<char>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

// Comparing hex strings rather than raw bytes makes a gtest mismatch print in the tables' own
// notation.
std::string hex(std::string_view data) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) {
      out += ' ';
    }
    // The high nibble comes first. For example, byte 0xC8 gives digits[12] then digits[8], which
    // is "C8".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += piece;
  }
  return out;
}

// Builds a SlotFrame by moving both parts in, so table rows can stay one line long.
SlotFrame frame(std::string request_id, Payload payload) {
  return SlotFrame{std::move(request_id), std::move(payload)};
}

// Every field gets a value that differs from its default, so each appears on the wire. The
// exception is the empty map value "", which the table row expects to be omitted.
SupervisorStatus full_status() {
  SupervisorStatus s;
  s.node_id = "n1";
  s.server_healthy = true;
  s.supervisor_instance_id = "sv";
  s.server_instance_id = "si";
  s.worker_count = 4;
  // 300 is above 127, so its varint needs two bytes. This makes the table check a multi-byte
  // counter.
  s.busy_workers = 300;
  s.target = {{"py", "3.11"}};
  s.versions = {{"app", ""}};
  s.last_error = "e";
  s.health_age_millis = 1;
  return s;
}

// One row of the exact-encoding table. `wire` is in the notation read by `bytes()`, and
// `message`'s alternative picks the type to encode and decode.
struct Example {
  const char* name;
  AnyMessage message;
  std::string wire;
};

// Exact encodings; each also decodes back to the message.
const Example examples[] = {
    {"ready frame", frame("", SlotReady{}), "42 00"},
    {"end frame with request id", frame("abc", BodyEnd{}), "0A 03 61 62 63 2A 00"},
    {"healthy status with workers",
     [] {
       // Fields left at their defaults (false, zero, empty) do not appear on the wire. This is why
       // "default status" and "ack" encode to nothing.
       SupervisorStatus s;
       s.server_healthy = true;
       s.worker_count = 4;
       return s;
     }(),
     "10 01 40 04"},
    {"default status", SupervisorStatus{}, ""},
    {"ack", SupervisorAck{}, ""},
    {"largest health age",
     [] {
       SupervisorStatus s;
       // The largest 64-bit value takes the full ten-byte varint, the longest form the decoder
       // accepts.
       s.health_age_millis = std::numeric_limits<std::uint64_t>::max();
       return s;
     }(),
     "70 FF FF FF FF FF FF FF FF FF 01"},
    {"every status field, empty map value left out", full_status(),
     "0A 02 6E 31 10 01 1A 02 73 76 22 02 73 69 40 04 48 AC 02 "
     "5A 0A 0A 02 70 79 12 04 33 2E 31 31 62 05 0A 03 61 70 70 6A 01 65 70 01"},
    {"map entry with empty key and value",
     [] {
       SupervisorStatus s;
       // Unlike an empty scalar field, a map entry whose key and value are both empty is still
       // written.
       s.target = {{"", ""}};
       return s;
     }(),
     "5A 00"},
    {"no payload", frame("r", std::monostate{}), "0A 01 72"},
    {"empty data chunk", frame("", Data{}), "22 00"},
    {"data chunk", frame("", Data{bytes("00 FF")}), "22 02 00 FF"},
    {"default hello", frame("", SlotHello{}), "12 00"},
    {"hello", frame("", SlotHello{"n1", "s", "3", TUNNEL_PROTOCOL_VERSION}),
     "12 0C 0A 02 6E 31 12 01 73 1A 01 33 20 01"},
    {"cancel without reason", frame("", Cancel{}), "3A 00"},
    {"cancel", frame("r", Cancel{"client"}), "0A 01 72 3A 08 0A 06 63 6C 69 65 6E 74"},
    {"request head with empty header and zero length", frame("", RequestHead{{HttpHeader{}}, 0}),
     "1A 04 0A 00 10 00"},
    {"request head without length", RequestHead{{HttpHeader{"a", "b"}}, std::nullopt},
     "0A 06 0A 01 61 12 01 62"},
    {"response head", frame("", ResponseHead{200, {HttpHeader{"a", ""}, HttpHeader{"", "b"}}}),
     "32 0D 08 C8 01 12 03 0A 01 61 12 03 12 01 62"},
    {"default response head", ResponseHead{}, ""},
    {"header bytes that are not text", HttpHeader{bytes("FF"), bytes("C0 80")},
     "0A 01 FF 12 02 C0 80"},
    {"slot hello alone", SlotHello{"", "", "", 0xFFFF'FFFF}, "20 FF FF FF FF 0F"},
    {"long request id", frame(std::string(200, 'x'), std::monostate{}),
     "0A C8 01 " + repeat("78 ", 200)},
    {"body end alone", BodyEnd{}, ""},
    {"slot ready alone", SlotReady{}, ""},
    {"cancel alone", Cancel{"x"}, "0A 01 78"},
};

// For each row, checks four things. Encoding appends exactly the listed bytes, `encoded_size`
// predicts their count, decoding gives the message back, and the error string stays empty on
// success.
TEST(Codec, EncodesExamplesExactlyAndDecodesThemBack) {
  for (const auto& example : examples) {
    SCOPED_TRACE(example.name);
    const std::string wire = bytes(example.wire);
    std::visit(
        [&]<class T>(const T& message) {
          // Starting from "prefix" proves that `encode` appends rather than overwriting.
          // `substr(6)` skips those six characters.
          std::string out = "prefix";
          encode(message, out);
          EXPECT_EQ(hex(out.substr(6)), hex(wire));
          EXPECT_EQ(out.substr(0, 6), "prefix");
          EXPECT_EQ(encoded_size(message), wire.size());
          // The decoder is chosen by the variant's held type T, so the row's alternative decides
          // which message type is parsed.
          const auto decoded = decode<T>(wire);
          ASSERT_TRUE(decoded.ok()) << decoded.error;
          EXPECT_EQ(*decoded.value, message);
          EXPECT_EQ(decoded.error, "");
        },
        example.message);
  }
}

// The gRPC prefix of a message of `size` bytes, written out by hand.
std::string grpc_prefix(std::size_t size) {
  // The first byte is the flag, zero here. The four length bytes that follow are big-endian, so
  // size 300 gives 00 00 00 01 2C.
  std::string out(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(size >> shift));
  }
  return out;
}

TEST(Codec, FramedEncodingIsThePrefixThenTheMessage) {
  for (const auto& example : examples) {
    SCOPED_TRACE(example.name);
    const std::string wire = bytes(example.wire);
    std::visit(
        [&]<class T>(const T& message) {
          std::string out = "earlier";
          encode_framed(message, out);
          // The framed form must be the plain encoding with the five-byte prefix in front,
          // appended after what `out` already held.
          EXPECT_EQ(hex(out), hex("earlier" + grpc_prefix(wire.size()) + wire));
        },
        example.message);
  }
}

TEST(Codec, DataFrameHeaderIsWhatPrecedesTheChunk) {
  // Request ids of 0, 1 and 200 bytes vary the id field. The chunk sizes sit on each side of
  // 127/128 and 16383/16384, where a length varint grows from one to two to three bytes.
  for (const std::string& request_id : {std::string(), std::string("r"), std::string(200, 'i')}) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{16'383},
          std::size_t{16'384}, MAX_DATA_FRAME_BYTES}) {
      SCOPED_TRACE(testing::Message() << request_id.size() << " " << size);
      const SlotFrame message = frame(request_id, Data{std::string(size, 'd')});
      std::string plain;
      encode(message, plain);
      std::string framed = "earlier";
      encode_framed(message, framed);
      EXPECT_EQ(framed, "earlier" + grpc_prefix(plain.size()) + plain);
      std::string header = "earlier";
      // `data_frame_header` writes everything of the framed message up to the chunk, so the caller
      // can send the chunk's bytes after it without copying them in.
      data_frame_header(request_id, size, header);
      EXPECT_EQ(header + std::string(size, 'd'), framed);
      std::string fields = "earlier";
      // `data_frame_fields` is the same head without the gRPC prefix.
      data_frame_fields(request_id, size, fields);
      EXPECT_EQ(fields + std::string(size, 'd'), "earlier" + plain);
      // A reader measures the same head, from the head alone, and keeps the chunk apart.
      const std::size_t head = fields.size() - 7;
      // The reader gets only the head bytes plus the whole message length, and must name the same
      // split point.
      EXPECT_EQ(data_frame_head_size(std::string_view(plain).substr(0, head), plain.size()), head);
      EXPECT_EQ(data_frame(plain.substr(0, head), plain.substr(head)), message);
    }
  }
}

// decode_frame gives decode<SlotFrame>'s result for every input of the tables below.
void expect_decode_frame_agrees(const std::string& wire) {
  // `decode_frame` takes its input by move, so a copy is handed over and `wire` stays intact for
  // the comparison.
  const auto expected = decode<SlotFrame>(wire);
  std::string message = wire;
  const auto decoded = decode_frame(std::move(message));
  // Both `value` and `error` are compared, so on failure the two paths must also agree on the
  // exact message and on holding no value.
  EXPECT_EQ(decoded.value, expected.value);
  EXPECT_EQ(decoded.error, expected.error);
}

// A row whose wire the encoder would not produce. `expected` is what decoding must yield after
// repeated fields are merged or replaced.
struct Lenient {
  const char* name;
  std::string wire;
  AnyMessage expected;
};

// Inputs that our encoder never writes but that decode, with the merge rules applied.
const Lenient lenient[] = {
    {"unassigned status fields are skipped",
     "28 07 31 01 02 03 04 05 06 07 08 3A 01 41 55 00 00 00 00 52 00 78 05 7D 00 00 00 00 10 01",
     [] {
       SupervisorStatus s;
       s.server_healthy = true;
       return s;
     }()},
    {"bool from any non-zero varint", "10 02",
     [] {
       SupervisorStatus s;
       s.server_healthy = true;
       return s;
     }()},
    {"bool zero on the wire", "10 01 10 00", SupervisorStatus{}},
    {"repeated map key keeps the last value, missing value is empty",
     "5A 06 0A 01 6B 12 01 31 5A 06 0A 01 6B 12 01 32 5A 03 0A 01 6A 5A 03 12 01 76",
     [] {
       SupervisorStatus s;
       s.target = {{"k", "2"}, {"j", ""}, {"", "v"}};
       return s;
     }()},
    {"map entry fields repeat, the later wins; unknown entry fields are skipped",
     "62 0E 0A 01 61 0A 01 62 18 05 12 01 31 12 01 32",
     [] {
       SupervisorStatus s;
       s.versions = {{"b", "2"}};
       return s;
     }()},
    {"later scalars and strings replace earlier ones", "0A 01 61 40 05 0A 01 62 40 00",
     [] {
       SupervisorStatus s;
       s.node_id = "b";
       return s;
     }()},
    {"over-long varint forms", "40 80 80 00 48 FF FF FF FF FF FF FF FF FF 01",
     [] {
       SupervisorStatus s;
       s.busy_workers = std::numeric_limits<std::uint64_t>::max();
       return s;
     }()},
    {"empty frame", "", frame("", std::monostate{})},
    {"end then data gives data", "2A 00 22 01 61", frame("", Data{"a"})},
    {"two data fields give the second chunk", "22 01 61 22 02 62 63", frame("", Data{"bc"})},
    {"data then empty data gives an empty chunk", "22 01 61 22 00", frame("", Data{})},
    {"two request heads merge: headers appended, content length of the later",
     "1A 05 0A 03 0A 01 61 1A 07 0A 03 0A 01 62 10 07",
     frame("", RequestHead{{HttpHeader{"a", ""}, HttpHeader{"b", ""}}, 7})},
    {"second request head without length keeps the first one's", "1A 02 10 09 1A 00",
     frame("", RequestHead{{}, 9})},
    {"two hellos merge field by field", "12 05 0A 01 61 20 01 12 03 1A 01 73",
     frame("", SlotHello{"a", "", "s", 1})},
    {"another variant replaces the held one", "1A 02 0A 00 12 02 20 01",
     frame("", SlotHello{"", "", "", 1})},
    {"a variant after another starts afresh", "32 02 08 01 3A 00 32 02 12 00",
     frame("", ResponseHead{0, {HttpHeader{}}})},
    {"protocol version keeps the low 32 bits", "12 06 20 81 80 80 80 10",
     frame("", SlotHello{"", "", "", 1})},
    {"status keeps the low 32 bits", "08 C8 81 80 80 F0 FF FF FF FF 01", ResponseHead{200, {}}},
    {"empty messages skip their fields", "2A 05 08 01 12 01 FF 42 02 0B 0C",
     frame("", SlotReady{})},
    {"ack skips fields", "08 01 12 01 FF 1B 0A 01 FF 1C", SupervisorAck{}},
    {"unknown group with nested content is skipped",
     "0A 01 72 4B 08 01 13 12 00 14 51 00 00 00 00 00 00 00 00 4C", frame("r", std::monostate{})},
    {"hundred nested groups", repeat("4B ", 100) + repeat("4C ", 100), frame("", std::monostate{})},
    {"ninety-nine nested groups inside a payload",
     "12 C6 01 " + repeat("4B ", 99) + repeat("4C ", 99), frame("", SlotHello{})},
    {"header bytes are taken as they are", "0A 05 0A 01 FF 12 00",
     RequestHead{{HttpHeader{bytes("FF"), ""}}, std::nullopt}},
};

// Only acceptance and the resulting value are checked. Re-encoding these rows would not give their
// wire back.
TEST(Codec, DecodesWhatItNeverWrites) {
  for (const auto& c : lenient) {
    SCOPED_TRACE(c.name);
    std::visit(
        [&]<class T>(const T& expected) {
          const auto decoded = decode<T>(bytes(c.wire));
          ASSERT_TRUE(decoded.ok()) << decoded.error;
          EXPECT_EQ(*decoded.value, expected);
        },
        c.expected);
  }
}

// Picks the decoder for a failure row, which stores its wire as text and has no message value to
// take a type from.
enum class Kind { Status, Ack, Frame, Head };

struct Failure {
  const char* name;
  Kind kind;
  const char* wire;
  const char* error;
};

const Failure failures[] = {
    {"hello node id not UTF-8", Kind::Frame, "12 03 0A 01 FF",
     "SlotHello.node_id: SlotFrame.payload: invalid string value: data is not UTF-8 encoded"},
    {"cancel reason not UTF-8", Kind::Frame, "3A 03 0A 01 C0",
     "Cancel.reason: SlotFrame.payload: invalid string value: data is not UTF-8 encoded"},
    {"surrogate in request id", Kind::Frame, "0A 03 ED A0 80",
     "SlotFrame.request_id: invalid string value: data is not UTF-8 encoded"},
    {"overlong form in node id", Kind::Status, "0A 02 C1 81",
     "SupervisorStatus.node_id: invalid string value: data is not UTF-8 encoded"},
    {"text cut inside a character", Kind::Status, "6A 02 E2 82",
     "SupervisorStatus.last_error: invalid string value: data is not UTF-8 encoded"},
    {"code point above the last one", Kind::Status, "1A 04 F4 90 80 80",
     "SupervisorStatus.supervisor_instance_id: invalid string value: data is not UTF-8 encoded"},
    {"map key not UTF-8", Kind::Status, "5A 03 0A 01 FF",
     "SupervisorStatus.target: invalid string value: data is not UTF-8 encoded"},
    {"map value not UTF-8", Kind::Status, "62 03 12 01 FF",
     "SupervisorStatus.versions: invalid string value: data is not UTF-8 encoded"},
    {"bool sent as LEN", Kind::Status, "12 00",
     "SupervisorStatus.server_healthy: invalid wire type: LEN (expected VARINT)"},
    {"counter sent as I64", Kind::Status, "41 00 00 00 00 00 00 00 00",
     "SupervisorStatus.worker_count: invalid wire type: I64 (expected VARINT)"},
    {"text sent as I32", Kind::Status, "25 00 00 00 00",
     "SupervisorStatus.server_instance_id: invalid wire type: I32 (expected LEN)"},
    {"map sent as VARINT", Kind::Status, "58 01",
     "SupervisorStatus.target: invalid wire type: VARINT (expected LEN)"},
    {"map key sent as VARINT", Kind::Status, "62 02 08 01",
     "SupervisorStatus.versions: invalid wire type: VARINT (expected LEN)"},
    {"payload sent as VARINT", Kind::Frame, "28 00",
     "SlotFrame.payload: invalid wire type: VARINT (expected LEN)"},
    {"request id as a group start", Kind::Frame, "0B 0C",
     "SlotFrame.request_id: invalid wire type: SGROUP (expected LEN)"},
    {"request id as a group end", Kind::Frame, "0C",
     "SlotFrame.request_id: invalid wire type: EGROUP (expected LEN)"},
    {"header name as VARINT", Kind::Frame, "1A 04 0A 02 08 01",
     "HttpHeader.name: RequestHead.headers: SlotFrame.payload: invalid wire type: VARINT "
     "(expected LEN)"},
    {"response header value cut short", Kind::Frame, "32 04 12 02 12 05",
     "HttpHeader.value: ResponseHead.headers: SlotFrame.payload: buffer underflow"},
    {"content length as LEN", Kind::Head, "12 00",
     "RequestHead.content_length: invalid wire type: LEN (expected VARINT)"},
    {"key above 32 bits", Kind::Status, "80 80 80 80 10", "invalid key value: 4294967296"},
    {"largest key value", Kind::Frame, "FF FF FF FF FF FF FF FF FF 01",
     "invalid key value: 18446744073709551615"},
    {"wire type 6", Kind::Status, "0E", "invalid wire type value: 6"},
    {"wire type 7 inside a payload", Kind::Frame, "12 01 0F",
     "SlotFrame.payload: invalid wire type value: 7"},
    {"field number 0", Kind::Ack, "00", "invalid tag value: 0"},
    {"field number 0 with LEN", Kind::Frame, "02 00", "invalid tag value: 0"},
    {"end group with no group open", Kind::Status, "2C", "unexpected end group tag"},
    {"end group of another field", Kind::Frame, "4B 54", "unexpected end group tag"},
    {"end group inside an embedded message", Kind::Frame, "12 01 2C",
     "SlotFrame.payload: unexpected end group tag"},
    {"group never closed", Kind::Ack, "4B 08 01", "invalid varint"},
    {"string runs past the end", Kind::Frame, "0A 05 61", "SlotFrame.request_id: buffer underflow"},
    {"unknown LEN runs past the end", Kind::Status, "2A 02 00", "buffer underflow"},
    {"unknown I64 runs past the end", Kind::Status, "29 01 02 03 04 05 06 07", "buffer underflow"},
    {"unknown I32 runs past the end", Kind::Status, "2D 00 00 00", "buffer underflow"},
    {"embedded length runs past the end", Kind::Frame, "12 02 0A",
     "SlotFrame.payload: buffer underflow"},
    {"value varint cut short", Kind::Status, "40 FF",
     "SupervisorStatus.worker_count: invalid varint"},
    {"tenth varint byte above 1", Kind::Status, "70 FF FF FF FF FF FF FF FF FF 02",
     "SupervisorStatus.health_age_millis: invalid varint"},
    {"varint longer than ten bytes", Kind::Status, "70 FF FF FF FF FF FF FF FF FF 81 00",
     "SupervisorStatus.health_age_millis: invalid varint"},
    {"key varint cut short", Kind::Frame, "80", "invalid varint"},
    {"length varint cut short", Kind::Frame, "22 80", "SlotFrame.payload: invalid varint"},
    {"field runs past its message's length", Kind::Frame, "12 02 0A 03 61 62 63",
     "SlotFrame.payload: delimited length exceeded"},
    {"varint runs past a header's length", Kind::Head, "0A 01 0A 01 61",
     "RequestHead.headers: delimited length exceeded"},
    {"map entry overruns", Kind::Status, "5A 01 0A 01 61",
     "SupervisorStatus.target: delimited length exceeded"},
    {"text running past its message is checked as text first", Kind::Frame, "12 02 0A 02 FF FF",
     "SlotHello.node_id: SlotFrame.payload: invalid string value: data is "
     "not UTF-8 encoded"},
    {"empty message body overruns", Kind::Frame, "2A 01 08 01",
     "SlotFrame.payload: delimited length exceeded"},
};

// Returns only the error text. Every row in `failures` is expected to fail.
std::string decode_error(Kind kind, std::string_view wire) {
  switch (kind) {
  case Kind::Status:
    return decode<SupervisorStatus>(wire).error;
  case Kind::Ack:
    return decode<SupervisorAck>(wire).error;
  case Kind::Frame:
    return decode<SlotFrame>(wire).error;
  case Kind::Head:
    return decode<RequestHead>(wire).error;
  }
  // Reached only if `kind` holds a value outside the four enumerators.
  return {};
}

// Every error carries the common prefix, followed by a path listed innermost field first. For
// example, "HttpHeader.name: RequestHead.headers: SlotFrame.payload" for a header nested in a
// payload.
TEST(Codec, RejectsMalformedInputWithItsPath) {
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(decode_error(f.kind, bytes(f.wire)),
              std::string("failed to decode Protobuf message: ") + f.error);
  }
}

// All three tables are reused, so `decode_frame` is held to `decode<SlotFrame>` on valid, lenient
// and malformed input alike.
TEST(Codec, DecodeFrameAgreesWithDecode) {
  for (const auto& example : examples) {
    SCOPED_TRACE(example.name);
    expect_decode_frame_agrees(bytes(example.wire));
  }
  for (const auto& c : lenient) {
    SCOPED_TRACE(c.name);
    expect_decode_frame_agrees(bytes(c.wire));
  }
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    expect_decode_frame_agrees(bytes(f.wire));
  }
  // A chunk between other fields, then one replaced by a later variant.
  expect_decode_frame_agrees(bytes("22 02 61 62 0A 01 72 58 01"));
  expect_decode_frame_agrees(bytes("22 02 61 62 2A 00"));
}

// Whenever data_frame_head_size() lets a reader keep a chunk apart, at whatever length of the
// message's start it decides, the frame it gives is what decode<SlotFrame> makes of the whole.
void expect_split_agrees(const std::string& wire, bool splits) {
  // The whole-message decode is the reference that any split must reproduce.
  const auto expected = decode<SlotFrame>(wire);
  std::optional<std::size_t> head;
  std::size_t seen = 0;
  // Offers prefixes of length 0, 1, 2 … up to the whole wire. `nullopt` means more bytes are
  // needed, while a value means a decision. After the loop, `seen` is one past the prefix length
  // that decided.
  while (!head && seen <= wire.size())
    head = data_frame_head_size(std::string_view(wire).substr(0, seen++), wire.size());
  // A message that should split must be decided once the reader has seen all of it.
  ASSERT_TRUE(head || !splits);
  // A head of 0 means the reader declined to split, and that must happen exactly when `splits` is
  // false.
  EXPECT_EQ(head.value_or(0) > 0, splits);
  if (head.value_or(0) > 0) {
    ASSERT_TRUE(expected.ok()) << expected.error;
    // The split point can never lie beyond the bytes the reader was shown.
    ASSERT_LE(*head, seen);
    EXPECT_EQ(data_frame(wire.substr(0, *head), wire.substr(*head)), *expected.value);
  }
}

TEST(Codec, DataFrameHeadSizeSplitsOnlyWhatDecodesAsThatFrame) {
  for (const auto& example : examples) {
    SCOPED_TRACE(example.name);
    // Only SlotFrame rows holding Data may split. The lenient and failure rows must all be
    // declined, including those that decode to a data frame through merging.
    const auto* slot_frame = std::get_if<SlotFrame>(&example.message);
    const bool data = slot_frame && std::holds_alternative<Data>(slot_frame->payload);
    expect_split_agrees(bytes(example.wire), data);
  }
  for (const auto& c : lenient) {
    SCOPED_TRACE(c.name);
    expect_split_agrees(bytes(c.wire), false);
  }
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    expect_split_agrees(bytes(f.wire), false);
  }
  // Each row that splits has at most one request id, placed before the chunk, with text that
  // passes the UTF-8 check. Its chunk is last and ends exactly at the message end. Every other row
  // breaks one of these conditions.
  const struct {
    const char* name;
    const char* wire;
    bool splits;
  } rows[] = {
      {"chunk without request id", "22 02 61 62", true},
      {"empty request id", "0A 00 22 01 61", true},
      {"long length varint", "0A 01 72 22 81 00 61", true},
      {"chunk before the request id", "22 02 61 62 0A 01 72", false},
      {"a field after the chunk", "0A 01 72 22 01 61 58 01", false},
      {"two request ids", "0A 01 72 0A 01 73 22 01 61", false},
      {"request id not UTF-8", "0A 01 FF 22 01 61", false},
      {"chunk shorter than the message", "0A 01 72 22 01 61 62", false},
      {"chunk longer than the message", "0A 01 72 22 05 61", false},
      {"request id longer than the message", "0A 09 72", false},
      {"another payload", "0A 01 72 2A 00", false},
      {"varint of eleven bytes", "0A 01 72 22 FF FF FF FF FF FF FF FF FF FF 01", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_split_agrees(bytes(row.wire), row.splits);
  }
}

// Valid request id and head fields come before a truncated chunk. The error must still be
// reported, with nothing partial passed on.
TEST(Codec, FailedDecodeHandsOnNothing) {
  // Valid fields come first; the whole message is still refused.
  const auto decoded = decode<SlotFrame>(bytes("0A 01 72 1A 02 0A 00 22 01"));
  EXPECT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error,
            "failed to decode Protobuf message: SlotFrame.payload: buffer underflow");
}

// Group nesting counts a payload as one level. So 99 groups inside a payload decode (a lenient
// row), while 100 inside a payload fail like 101 at top level.
TEST(Codec, GroupNestingIsBounded) {
  const struct {
    const char* name;
    std::string wire;
    const char* error;
  } cases[] = {
      {"101 groups in a frame", repeat("\x4B", 101) + repeat("\x4C", 101),
       "recursion limit reached"},
      {"a field inside the hundredth group", repeat("\x4B", 100) + "\x08\x01" + repeat("\x4C", 100),
       "recursion limit reached"},
      {"100 groups inside a payload",
       "\x12" + std::string(1, static_cast<char>(200)) + "\x01" + repeat("\x4B", 100) +
           repeat("\x4C", 100),
       "SlotFrame.payload: recursion limit reached"},
      // Deeper than any stack could take if the budget were not checked.
      {"100000 groups", repeat("\x4B", 100'000), "recursion limit reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode<SlotFrame>(c.wire).error,
              std::string("failed to decode Protobuf message: ") + c.error);
  }
}

// An ack encodes to no bytes, so the result is just the two frames back to back.
TEST(Codec, EncodeAppendsToWhatIsThere) {
  std::string out;
  encode(frame("a", BodyEnd{}), out);
  encode(frame("", SlotReady{}), out);
  encode(SupervisorAck{}, out);
  EXPECT_EQ(hex(out), "0A 01 61 2A 00 42 00");
}

TEST(Codec, LargestDataChunkRoundTrips) {
  std::string chunk(MAX_DATA_FRAME_BYTES, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // 131 is odd, so i * 131 taken modulo 256 runs through all 256 byte values in each run of 256.
    // The chunk therefore holds every byte value.
    chunk[i] = static_cast<char>(i * 131);
  }
  const SlotFrame message = frame("req", Data{chunk});
  std::string wire;
  encode(message, wire);
  EXPECT_EQ(wire.size(), encoded_size(message));
  // The request id "req" takes the first five bytes: a tag, a one-byte length and three
  // characters. The next five are the data tag and the chunk's length varint.
  EXPECT_EQ(hex(wire.substr(5, 5)), "22 80 80 10 00");
  const auto decoded = decode<SlotFrame>(wire);
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  EXPECT_EQ(*decoded.value, message);
}

} // namespace
} // namespace ostrel::proto
