// Differential check of the codec against the reference Protocol Buffers library, built
// from the same protocol definition, over seeded random messages.

#include "proto/codec.hpp"

#include <algorithm>
#include <gateway.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <random>
#include <type_traits>

namespace ostrel::proto {
namespace {

namespace ref = ostrel::gateway::v1;

// Rounds of the first test; each round checks one random SupervisorStatus and one random SlotFrame
// in both directions.
constexpr int ROUNDS = 2000;
// Rounds of the merge test; each round concatenates two encoded frames and two encoded statuses.
constexpr int MERGE_ROUNDS = 1000;

// Draws every value from one seeded 64-bit Mersenne Twister, so a given seed always yields the
// same sequence of messages and a failing round can be replayed.
class Generator {
public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Uniform draw from 0 to n - 1; every caller passes n of at least 2.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  bool coin() { return below(2) == 1; }

  // Picks each of four sources a quarter of the time: zero, a boundary value, a small number below
  // 1000, or a random number of random width. The boundaries sit either side of the one-, two- and
  // three-byte varint limits, the 32-bit limit, the top bit and all ones.
  std::uint64_t number() {
    static constexpr std::uint64_t edges[] = {0,     1,           127,           128,        16383,
                                              16384, 0xFFFF'FFFF, 0x1'0000'0000, 1ULL << 63, ~0ULL};
    switch (below(4)) {
    case 0:
      return 0;
    case 1:
      return edges[below(std::size(edges))];
    case 2:
      return below(1000);
    default:
      // Shifting a full 64-bit draw right by 0 to 63 bits spreads results over every magnitude; a
      // shift of 60 leaves a value below 16.
      return rng_() >> below(64);
    }
  }

  // One time in eight the length is 100 to 399, which needs a two-byte length prefix on the wire.
  // Otherwise it is 0 to 11, which includes empty.
  std::size_t length() { return below(8) == 0 ? 100 + below(300) : below(12); }

  // Valid UTF-8 of every encoded width.
  std::string text() {
    std::string out;
    const std::size_t count = length();
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t cp;
      // Two choices in five give ASCII. Each remaining choice gives a two-, three- or four-byte
      // code point.
      switch (below(5)) {
      case 0:
        cp = static_cast<std::uint32_t>(0x80 + below(0x800 - 0x80));
        break;
      case 1:
        cp = static_cast<std::uint32_t>(0x800 + below(0x10000 - 0x800));
        // Surrogates are not valid in UTF-8, so they are moved down 0x1000 and still need three
        // bytes; for example 0xD900 becomes 0xC900.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp -= 0x1000;
        }
        break;
      case 2:
        cp = static_cast<std::uint32_t>(0x10000 + below(0x110000 - 0x10000));
        break;
      default:
        cp = static_cast<std::uint32_t>(below(0x80));
      }
      append_utf8(out, cp);
    }
    return out;
  }

  // Any byte values, NUL and invalid UTF-8 included, unlike text().
  std::string raw() {
    std::string out(length(), '\0');
    for (auto& c : out) {
      c = static_cast<char>(below(256));
    }
    return out;
  }

  // Makes up to three insertions, each key and value empty one time in four. A repeated key
  // overwrites, so the map can end up with fewer entries than insertions.
  StringMap map() {
    StringMap out;
    const std::size_t count = below(4);
    for (std::size_t i = 0; i < count; ++i) {
      out[below(4) == 0 ? std::string() : text()] = below(4) == 0 ? std::string() : text();
    }
    return out;
  }

  // Keeps zero to three headers in order, duplicates allowed. Each name and value is empty half
  // the time.
  http::Headers headers() {
    http::Headers out(below(4));
    for (auto& h : out) {
      h.name = coin() ? raw() : std::string();
      h.value = coin() ? raw() : std::string();
    }
    return out;
  }

  // Fills every field. Strings are empty half the time, so both the omitted-default case and the
  // written case reach the encoder.
  SupervisorStatus status() {
    SupervisorStatus s;
    s.node_id = maybe_text();
    s.server_healthy = coin();
    s.supervisor_instance_id = maybe_text();
    s.server_instance_id = maybe_text();
    s.worker_count = number();
    s.busy_workers = number();
    s.target = map();
    s.versions = map();
    s.last_error = maybe_text();
    s.health_age_millis = number();
    return s;
  }

  // An eight-way draw: 0 leaves the payload unset, and each other case picks one variant. Every
  // alternative of the payload, including the unset one, therefore has a one-in-eight chance.
  SlotFrame frame() {
    SlotFrame f;
    f.request_id = maybe_text();
    // The request id is drawn before the payload; changing this order changes every message a seed
    // produces.
    switch (below(8)) {
    case 0:
      break;
    case 1:
      f.payload =
          SlotHello{maybe_text(), maybe_text(), maybe_text(), static_cast<std::uint32_t>(number())};
      break;
    case 2: {
      RequestHead head{headers(), std::nullopt};
      // content_length is set only half the time, and number() yields 0 a quarter of the time.
      // This exercises absent against an explicit zero.
      if (coin()) {
        head.content_length = number();
      }
      f.payload = std::move(head);
      break;
    }
    case 3:
      f.payload = Data{raw()};
      break;
    case 4:
      f.payload = BodyEnd{};
      break;
    case 5:
      f.payload = ResponseHead{static_cast<std::uint32_t>(number()), headers()};
      break;
    case 6:
      f.payload = Cancel{maybe_text()};
      break;
    default:
      f.payload = SlotReady{};
    }
    return f;
  }

private:
  // Empty half the time; text() can also return empty when its length draw is 0.
  std::string maybe_text() { return coin() ? text() : std::string(); }

  // Standard UTF-8 for code points up to 0x10FFFF. For example, 0xE9 becomes 0xC0|3 then
  // 0x80|0x29, giving the bytes C3 A9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    auto put = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | cp >> 6);
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | cp >> 12);
      put(0x80 | (cp >> 6 & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | cp >> 18);
      put(0x80 | (cp >> 12 & 0x3F));
      put(0x80 | (cp >> 6 & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }

  // The only state; every draw advances it, so message contents depend on the exact order of
  // draws.
  std::mt19937_64 rng_;
};

// ---- conversions to and from the reference messages ----

void to_ref(const HttpHeader& h, ref::HttpHeader& r) {
  r.set_name(h.name);
  r.set_value(h.value);
}

// Copies each field across and inserts map entries one by one into the reference maps.
ref::SupervisorStatus to_ref(const SupervisorStatus& s) {
  ref::SupervisorStatus r;
  r.set_node_id(s.node_id);
  r.set_server_healthy(s.server_healthy);
  r.set_supervisor_instance_id(s.supervisor_instance_id);
  r.set_server_instance_id(s.server_instance_id);
  r.set_worker_count(s.worker_count);
  r.set_busy_workers(s.busy_workers);
  for (const auto& [k, v] : s.target) {
    (*r.mutable_target())[k] = v;
  }
  for (const auto& [k, v] : s.versions) {
    (*r.mutable_versions())[k] = v;
  }
  r.set_last_error(s.last_error);
  r.set_health_age_millis(s.health_age_millis);
  return r;
}

// The inverse of to_ref, so a message parsed by the reference library can be compared with the
// generated one.
SupervisorStatus from_ref(const ref::SupervisorStatus& r) {
  SupervisorStatus s;
  s.node_id = r.node_id();
  s.server_healthy = r.server_healthy();
  s.supervisor_instance_id = r.supervisor_instance_id();
  s.server_instance_id = r.server_instance_id();
  s.worker_count = r.worker_count();
  s.busy_workers = r.busy_workers();
  s.target = StringMap(r.target().begin(), r.target().end());
  s.versions = StringMap(r.versions().begin(), r.versions().end());
  s.last_error = r.last_error();
  s.health_age_millis = r.health_age_millis();
  return s;
}

// Visitor that sets the reference oneof to match whichever alternative the payload holds; the
// monostate alternative leaves the oneof unset.
struct PayloadToRef {
  ref::SlotFrame& r;
  void operator()(std::monostate) {}
  void operator()(const SlotHello& h) {
    auto* m = r.mutable_hello();
    m->set_node_id(h.node_id);
    m->set_server_instance_id(h.server_instance_id);
    m->set_slot_id(h.slot_id);
    m->set_protocol_version(h.protocol_version);
  }
  void operator()(const RequestHead& h) {
    auto* m = r.mutable_request_head();
    for (const auto& header : h.headers) {
      to_ref(header, *m->add_headers());
    }
    // Setting the field only when present keeps has_content_length true for an explicit zero and
    // false for absent.
    if (h.content_length) {
      m->set_content_length(*h.content_length);
    }
  }
  void operator()(const Data& d) { r.set_data(d.bytes); }
  // mutable_end() selects the oneof case even though the message has no fields. Without it,
  // BodyEnd would serialize as no payload.
  void operator()(const BodyEnd&) { r.mutable_end(); }
  void operator()(const ResponseHead& h) {
    auto* m = r.mutable_response_head();
    m->set_status(h.status);
    for (const auto& header : h.headers) {
      to_ref(header, *m->add_headers());
    }
  }
  void operator()(const Cancel& c) { r.mutable_cancel()->set_reason(c.reason); }
  void operator()(const SlotReady&) { r.mutable_ready(); }
};

// The request id is set first, then the payload through the visitor.
ref::SlotFrame to_ref(const SlotFrame& f) {
  ref::SlotFrame r;
  r.set_request_id(f.request_id.str());
  std::visit(PayloadToRef{r}, f.payload);
  return r;
}

// A template so it takes the repeated header field of both head messages, keeping order and
// duplicates.
template <class List> http::Headers headers_from_ref(const List& list) {
  http::Headers out;
  for (const auto& h : list) {
    out.push_back(HttpHeader{h.name(), h.value()});
  }
  return out;
}

// Maps each oneof case back to its variant. PAYLOAD_NOT_SET keeps the default-constructed payload
// of the new SlotFrame.
SlotFrame from_ref(const ref::SlotFrame& r) {
  SlotFrame f;
  f.request_id = r.request_id();
  switch (r.payload_case()) {
  case ref::SlotFrame::kHello:
    f.payload = SlotHello{r.hello().node_id(), r.hello().server_instance_id(), r.hello().slot_id(),
                          r.hello().protocol_version()};
    break;
  case ref::SlotFrame::kRequestHead: {
    RequestHead head{headers_from_ref(r.request_head().headers()), std::nullopt};
    // Checks presence rather than value, so an absent length stays nullopt and zero stays zero.
    if (r.request_head().has_content_length()) {
      head.content_length = r.request_head().content_length();
    }
    f.payload = std::move(head);
    break;
  }
  case ref::SlotFrame::kData:
    f.payload = Data{r.data()};
    break;
  case ref::SlotFrame::kEnd:
    f.payload = BodyEnd{};
    break;
  case ref::SlotFrame::kResponseHead:
    f.payload =
        ResponseHead{r.response_head().status(), headers_from_ref(r.response_head().headers())};
    break;
  case ref::SlotFrame::kCancel:
    f.payload = Cancel{r.cancel().reason()};
    break;
  case ref::SlotFrame::kReady:
    f.payload = SlotReady{};
    break;
  case ref::SlotFrame::PAYLOAD_NOT_SET:
    break;
  }
  return f;
}

// ---- wire comparison ----

// The top-level fields of an encoding, read by the reference library: every field but
// the map entries in order, byte for byte, and the map entries as sorted (key, value)
// pairs, since map order carries no meaning and our encoder leaves out empty keys and
// values that the reference writes.
struct Fields {
  // Field number paired with its value as text. Map entries appear here only as the placeholder
  // "entry", so their count and position still count while their content is compared through
  // entries.
  std::vector<std::pair<int, std::string>> ordered;
  // Field number, key and value of each map entry. An absent key or value stays an empty string,
  // so an entry that omits an empty key equals one that writes it.
  std::vector<std::tuple<int, std::string, std::string>> entries;

  bool operator==(const Fields&) const = default;
};

// Varints become decimal text and length-delimited fields their raw bytes. Any other wire type
// becomes one fixed marker string.
std::string field_bytes(const google::protobuf::UnknownField& field) {
  switch (field.type()) {
  case google::protobuf::UnknownField::TYPE_VARINT:
    return std::to_string(field.varint());
  case google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED:
    return field.length_delimited();
  default:
    return "unexpected wire type";
  }
}

// UnknownFieldSet reads the wire without a schema, so both encodings are read the same way.
Fields split(const std::string& wire) {
  google::protobuf::UnknownFieldSet set;
  EXPECT_TRUE(set.ParseFromString(wire));
  Fields out;
  for (int i = 0; i < set.field_count(); ++i) {
    const auto& field = set.field(i);
    // Fields 11 and 12 are taken to be map entries; split is only called for SupervisorStatus,
    // where maps is true.
    const bool entry_field = field.number() == 11 || field.number() == 12;
    out.ordered.emplace_back(field.number(), entry_field ? "entry" : field_bytes(field));
    if (entry_field) {
      google::protobuf::UnknownFieldSet entry;
      EXPECT_TRUE(entry.ParseFromString(field.length_delimited()));
      std::string k, v;
      for (int j = 0; j < entry.field_count(); ++j) {
        EXPECT_TRUE(entry.field(j).number() == 1 || entry.field(j).number() == 2);
        (entry.field(j).number() == 1 ? k : v) = entry.field(j).length_delimited();
      }
      out.entries.emplace_back(field.number(), k, v);
    }
  }
  // Only the entries are sorted, because map order carries no meaning; the other fields keep their
  // wire order.
  std::sort(out.entries.begin(), out.entries.end());
  return out;
}

template <class T> std::string ours(const T& message) {
  std::string out;
  encode(message, out);
  return out;
}

// Both directions for one message; returns false after the first difference.
template <class T, class Ref> bool agrees(const T& message, bool maps) {
  // encoded_size must predict the exact number of bytes encode writes.
  const std::string our_wire = ours(message);
  EXPECT_EQ(our_wire.size(), encoded_size(message));

  // Our bytes, parsed by the reference and converted back, must give the original message.
  Ref parsed;
  EXPECT_TRUE(parsed.ParseFromString(our_wire));
  EXPECT_EQ(from_ref(parsed), message);

  // The reference's bytes, decoded by our codec, must also give the original message.
  const std::string ref_wire = to_ref(message).SerializeAsString();
  const auto decoded = decode<T>(ref_wire);
  EXPECT_TRUE(decoded.ok()) << decoded.error;
  if (decoded.ok()) {
    EXPECT_EQ(*decoded.value, message);
  }
  // With maps the two byte strings can differ in entry order and in omitted empty keys or values,
  // so they are compared field by field; without maps they must match byte for byte.
  if (maps) {
    EXPECT_EQ(split(our_wire), split(ref_wire));
  } else {
    EXPECT_EQ(our_wire, ref_wire);
  }

  // The framed form: the gRPC prefix, then the message. Without maps, both are the
  // reference's bytes; with them, the length is of our own (shorter) encoding.
  std::string framed;
  encode_framed(message, framed);
  // substr(5) would throw on a string shorter than 5, so this case returns early.
  if (framed.size() < 5) {
    ADD_FAILURE() << "no prefix";
    return false;
  }
  // The prefix is a zero byte, then the length as four big-endian bytes; a 300-byte message gives
  // 00 00 00 01 2C.
  const auto length = static_cast<std::uint32_t>(maps ? our_wire.size() : ref_wire.size());
  EXPECT_EQ(framed.substr(0, 5),
            (std::string{'\0', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)}));
  if (maps) {
    EXPECT_EQ(split(framed.substr(5)), split(ref_wire));
  } else {
    EXPECT_EQ(framed.substr(5), ref_wire);
  }
  // decode_frame takes the string by value and is only defined for frames, so only SlotFrame runs
  // it.
  if constexpr (std::is_same_v<T, SlotFrame>) {
    std::string owned = ref_wire;
    const auto taken = decode_frame(std::move(owned));
    EXPECT_TRUE(taken.ok()) << taken.error;
    if (taken.ok()) {
      EXPECT_EQ(*taken.value, message);
    }
  }
  // HasFailure covers every expectation in the test so far, and the caller asserts on this result.
  // The first bad round therefore ends the loop.
  return !::testing::Test::HasFailure();
}

// The fixed seed makes the traced round number enough to reproduce a failure.
TEST(CodecReference, RandomMessagesAgreeBothWays) {
  Generator gen(0x05e1'7e1a);
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE((agrees<SupervisorStatus, ref::SupervisorStatus>(gen.status(), true)));
    ASSERT_TRUE((agrees<SlotFrame, ref::SlotFrame>(gen.frame(), false)));
  }
}

// A concatenation of two encodings is one message with the later fields merged in:
// repeated fields appended, maps overwritten by key, the payload variant merged into or
// replaced. The reference library's merge decides what the result must be.
TEST(CodecReference, ConcatenatedMessagesMergeLikeTheReference) {
  // A seed of its own, so this test's messages do not depend on how many draws the first test
  // makes.
  Generator gen(0x6d65'7267);
  for (int round = 0; round < MERGE_ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const SlotFrame a = gen.frame();
    SlotFrame b = gen.frame();
    // Half the time the same variant on both sides, so that merging inside it is covered.
    if (gen.coin()) {
      // Each redraw matches the variant with about a one-in-eight chance, so 64 tries still miss
      // only about 2 times in 10,000; after that, b keeps whichever variant it has.
      for (int tries = 0; tries < 64 && b.payload.index() != a.payload.index(); ++tries) {
        b = gen.frame();
      }
    }
    // Our own encodings are concatenated, so the merge tested is of bytes that our encoder
    // produces.
    const std::string frames = ours(a) + ours(b);
    ref::SlotFrame frame_ref;
    // The reference library's merge of the two parts defines the expected message.
    ASSERT_TRUE(frame_ref.ParseFromString(frames));
    const auto frame = decode<SlotFrame>(frames);
    ASSERT_TRUE(frame.ok()) << frame.error;
    // Both decode and decode_frame must merge to that same result.
    ASSERT_EQ(*frame.value, from_ref(frame_ref));
    const auto taken = decode_frame(std::string(frames));
    ASSERT_TRUE(taken.ok()) << taken.error;
    ASSERT_EQ(*taken.value, from_ref(frame_ref));

    // Two statuses concatenated test map keys in the second overriding those in the first, and
    // scalars of the second replacing the first.
    const std::string statuses = ours(gen.status()) + ours(gen.status());
    ref::SupervisorStatus status_ref;
    ASSERT_TRUE(status_ref.ParseFromString(statuses));
    const auto status = decode<SupervisorStatus>(statuses);
    ASSERT_TRUE(status.ok()) << status.error;
    ASSERT_EQ(*status.value, from_ref(status_ref));
  }
}

} // namespace
} // namespace ostrel::proto
