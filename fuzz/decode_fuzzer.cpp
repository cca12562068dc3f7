// Decodes the input as every gateway message. Aborts when a failure's text is not one of
// the decoder's error forms with a well-formed (message, field) path, or when a decoded
// message does not survive encoding and decoding again unchanged.

#include "proto/codec.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace ostrel::proto;

// Prints the label and the detail, then aborts so the fuzzer records the input as a crash; the
// detail is printed with %.*s because a string_view need not end in a null byte.
[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Decides in words_fit which failures a path may end in: Text and MapEntry fields may fail UTF-8,
// Message and MapEntry fields may exceed a delimited length, and a wire type mismatch must expect
// VARINT for Number and LEN for every other kind.
enum class Kind { Text, Bytes, Number, Message, MapEntry };

struct Field {
  std::string_view message;
  std::string_view field;
  Kind kind;
  // Padded with a space at each end, so that a search for " Name " matches whole names only.
  std::string_view children; // the messages a Message field may hold, space separated
};

// A path step naming a pair missing from this table stays in the remaining text, which then
// matches none of the failure forms in words_fit.
constexpr Field fields[] = {
    {"SupervisorStatus", "node_id", Kind::Text, ""},
    {"SupervisorStatus", "server_healthy", Kind::Number, ""},
    {"SupervisorStatus", "supervisor_instance_id", Kind::Text, ""},
    {"SupervisorStatus", "server_instance_id", Kind::Text, ""},
    {"SupervisorStatus", "worker_count", Kind::Number, ""},
    {"SupervisorStatus", "busy_workers", Kind::Number, ""},
    {"SupervisorStatus", "target", Kind::MapEntry, ""},
    {"SupervisorStatus", "versions", Kind::MapEntry, ""},
    {"SupervisorStatus", "last_error", Kind::Text, ""},
    {"SupervisorStatus", "health_age_millis", Kind::Number, ""},
    {"SlotFrame", "request_id", Kind::Text, ""},
    {"SlotFrame", "payload", Kind::Message,
     " SlotHello RequestHead BodyEnd ResponseHead Cancel SlotReady "},
    {"SlotHello", "node_id", Kind::Text, ""},
    {"SlotHello", "server_instance_id", Kind::Text, ""},
    {"SlotHello", "slot_id", Kind::Text, ""},
    {"SlotHello", "protocol_version", Kind::Number, ""},
    {"RequestHead", "headers", Kind::Message, " HttpHeader "},
    {"RequestHead", "content_length", Kind::Number, ""},
    {"ResponseHead", "status", Kind::Number, ""},
    {"ResponseHead", "headers", Kind::Message, " HttpHeader "},
    {"HttpHeader", "name", Kind::Bytes, ""},
    {"HttpHeader", "value", Kind::Bytes, ""},
    {"Cancel", "reason", Kind::Text, ""},
};

// Takes one "Message.field: " off the front of `text`.
const Field* take_pair(std::string_view& text) {
  for (const auto& f : fields) {
    // The length of "Message.field: ", for example 9 + 1 + 7 + 2 = 19 for "SlotHello.node_id: ".
    // Checking the size first keeps the index and the substr calls below within the text.
    const std::size_t n = f.message.size() + 1 + f.field.size() + 2;
    if (text.size() >= n && text.substr(0, f.message.size()) == f.message &&
        text[f.message.size()] == '.' &&
        text.substr(f.message.size() + 1, f.field.size()) == f.field &&
        text.substr(n - 2, 2) == ": ") {
      text.remove_prefix(n);
      return &f;
    }
  }
  return nullptr;
}

bool is_wire_type_name(std::string_view name) {
  for (std::string_view known : {"VARINT", "I64", "LEN", "SGROUP", "EGROUP", "I32"}) {
    if (name == known) {
      return true;
    }
  }
  return false;
}

// Accepts a decimal number above 0xFFFFFFFF and no larger than UINT64_MAX, with no leading zero.
// Up to 20 digits are summed in 128 bits, so they cannot overflow. For example, "4294967296"
// passes, while "4294967295" and "99999999999999999999" fail.
bool is_key_value(std::string_view digits) {
  if (digits.empty() || digits.size() > 20 || digits[0] == '0') {
    return false;
  }
  unsigned __int128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > 0xFFFF'FFFFULL && value <= UINT64_MAX;
}

// Checks the failure's own words against what the innermost field (if any) can fail with.
bool words_fit(std::string_view words, const Field* innermost) {
  for (std::string_view fixed : {"invalid tag value: 0", "unexpected end group tag",
                                 "buffer underflow", "invalid varint", "recursion limit reached"}) {
    if (words == fixed) {
      return true;
    }
  }
  constexpr std::string_view key_value = "invalid key value: ";
  constexpr std::string_view wire_value = "invalid wire type value: ";
  constexpr std::string_view wire_type = "invalid wire type: ";
  if (words.starts_with(key_value)) {
    return is_key_value(words.substr(key_value.size()));
  }
  // 6 and 7 are the only numbers accepted after this prefix; the next check rejects any other
  // number.
  if (words == "invalid wire type value: 6" || words == "invalid wire type value: 7") {
    return true;
  }
  if (words.starts_with(wire_value)) {
    return false;
  }
  if (words == "invalid string value: data is not UTF-8 encoded") {
    return innermost != nullptr &&
           (innermost->kind == Kind::Text || innermost->kind == Kind::MapEntry);
  }
  if (words == "delimited length exceeded") {
    return innermost != nullptr &&
           (innermost->kind == Kind::Message || innermost->kind == Kind::MapEntry);
  }
  // For a Number field, "invalid wire type: LEN (expected VARINT)" gives found LEN and expected
  // VARINT, which equals wanted, so it fits. The offset 11 is the length of " (expected ".
  if (words.starts_with(wire_type) && words.ends_with(")") && innermost != nullptr) {
    words.remove_prefix(wire_type.size());
    words.remove_suffix(1);
    const auto open = words.find(" (expected ");
    if (open == std::string_view::npos) {
      return false;
    }
    const std::string_view found = words.substr(0, open);
    const std::string_view expected = words.substr(open + 11);
    const std::string_view wanted = innermost->kind == Kind::Number ? "VARINT" : "LEN";
    return is_wire_type_name(found) && found != expected && expected == wanted;
  }
  return false;
}

// Takes the path from the innermost pair outward. For example, decoding SlotFrame with
// "RequestHead.content_length: SlotFrame.payload: invalid varint" gives RequestHead.content_length
// as the innermost pair; SlotFrame.payload then lists RequestHead among its children, so the path
// holds. An error with no pairs at all is allowed.
void check_error(std::string_view error, std::string_view top) {
  constexpr std::string_view prefix = "failed to decode Protobuf message: ";
  if (!error.starts_with(prefix)) {
    fail("error without its prefix", error);
  }
  std::string_view rest = error.substr(prefix.size());
  const Field* innermost = nullptr;
  const Field* previous = nullptr;
  while (const Field* pair = take_pair(rest)) {
    if (innermost == nullptr) {
      innermost = pair;
    } else {
      // Each outer pair's field must hold the message of the pair inside it.
      const std::string padded = " " + std::string(previous->message) + " ";
      if (pair->children.find(padded) == std::string_view::npos) {
        fail("path out of order", error);
      }
    }
    previous = pair;
  }
  // The last pair taken, the outermost, must belong to the type that was decoded.
  if (previous != nullptr && previous->message != top) {
    fail("path does not start at the decoded message", error);
  }
  if (!words_fit(rest, innermost)) {
    fail("unknown failure text", error);
  }
}

// Checks one message type: a failure must have a well-formed text, and a success must round-trip
// unchanged and predict its own size exactly.
template <class T> void check(std::string_view input, std::string_view name) {
  const auto decoded = decode<T>(input);
  if (!decoded.ok()) {
    check_error(decoded.error, name);
    return;
  }
  if (!decoded.error.empty()) {
    fail("success with an error text", decoded.error);
  }
  std::string wire;
  encode(*decoded.value, wire);
  if (wire.size() != encoded_size(*decoded.value)) {
    fail("encoded_size differs from the encoding", name);
  }
  const auto again = decode<T>(wire);
  if (!again.ok()) {
    fail("own encoding does not decode", again.error);
  }
  // Compares the two values with the messages' own operator==, because the encoded bytes are not
  // compared until the stability check below.
  if (!(*again.value == *decoded.value)) {
    fail("value changed through encode and decode", name);
  }
  // Map order may differ between equal maps; every other encoding is canonical.
  if constexpr (!std::is_same_v<T, SupervisorStatus>) {
    std::string twice;
    encode(*again.value, twice);
    if (twice != wire) {
      fail("encoding is not stable", name);
    }
  }
}

} // namespace

// Runs the same bytes through every message type. It always returns 0, because each mismatch
// aborts inside fail.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check<SupervisorStatus>(input, "SupervisorStatus");
  check<SupervisorAck>(input, "SupervisorAck");
  check<SlotFrame>(input, "SlotFrame");
  check<SlotHello>(input, "SlotHello");
  check<RequestHead>(input, "RequestHead");
  check<ResponseHead>(input, "ResponseHead");
  check<HttpHeader>(input, "HttpHeader");
  check<Cancel>(input, "Cancel");
  check<BodyEnd>(input, "BodyEnd");
  check<SlotReady>(input, "SlotReady");
  return 0;
}
