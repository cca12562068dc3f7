/*
 * Encodes and decodes the supervisor and slot messages in the Protobuf wire format by hand.
 * Encoding takes two passes: encoded_size() gives each message's exact byte count, the output
 * string grows once, and Writer fills it in place, with an assertion that the passes agree.
 * Decoding runs one Reader over the input, and per-message merge() overloads dispatch each field
 * through read_fields() and skip unknown ones. On failure each enclosing field adds a step to a
 * path that error_text() reports. Data frames have their own paths: their head can be written or
 * recognised apart from the chunk, and decode_frame() hands the chunk back inside the caller's own
 * buffer.
 */
#include "proto/codec.hpp"

#include "proto/wire.hpp"

#include <cassert>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::proto {
namespace {

using wire::key;
using wire::len_field_size;
using wire::varint_size;
using wire::WireType;

// ---- encoding ----------------------------------------------------------------------

std::size_t text_size(std::string_view text) {
  // Empty text is omitted, as Protobuf does for default values. Otherwise it costs what
  // Writer::len writes: one key byte, the length varint and the bytes. Every key here is written
  // as one byte, which holds only while field numbers stay below 16.
  return text.empty() ? 0 : len_field_size(text.size());
}

std::size_t number_size(std::uint64_t value) {
  // Zero is omitted. Otherwise the cost is one key byte plus the varint, so 300 costs 1 + 2 = 3
  // bytes.
  return value == 0 ? 0 : 1 + varint_size(value);
}

std::size_t map_entry_size(const std::string& name, const std::string& value) {
  // The entry's key is field 1 and its value field 2, each omitted when empty. An entry with both
  // empty has size 0 but is still written as a two-byte LEN field.
  return text_size(name) + text_size(value);
}

std::size_t map_size(const StringMap& map) {
  std::size_t size = 0;
  for (const auto& [name, value] : map) {
    // Each pair is its own LEN field holding an embedded entry message.
    size += len_field_size(map_entry_size(name, value));
  }
  return size;
}

std::size_t headers_size(const http::Headers& headers) {
  std::size_t size = 0;
  for (const auto& header : headers) {
    // Each header is an embedded message, written even when both its name and value are empty.
    size += len_field_size(encoded_size(header));
  }
  return size;
}

// Writes into space already sized by encoded_size().
class Writer {
public:
  // Nothing bounds-checks the writes, so each write() must emit exactly the bytes its
  // encoded_size() counted.
  explicit Writer(char* at) : at_(at) {}

  char* position() const { return at_; }

  void byte(std::uint8_t value) { *at_++ = static_cast<char>(value); }
  void varint(std::uint64_t value) { at_ = wire::put_varint(at_, value); }

  // Writes key, length and bytes even when bytes is empty; text() is the form that omits empty
  // values.
  void len(std::uint8_t field_key, std::string_view bytes) {
    len_prefix(field_key, bytes.size());
    if (!bytes.empty()) {
      std::memcpy(at_, bytes.data(), bytes.size());
      at_ += bytes.size();
    }
  }

  // Used alone where the caller appends the chunk bytes afterwards, as in a Data frame's head.
  void len_prefix(std::uint8_t field_key, std::size_t length) {
    byte(field_key);
    varint(length);
  }

  void text(std::uint32_t field, std::string_view bytes) {
    if (!bytes.empty()) {
      len(key(field, WireType::Len), bytes);
    }
  }

  // Zero writes nothing, matching number_size(); decoding then leaves the field at its default.
  void number(std::uint32_t field, std::uint64_t value) {
    if (value != 0) {
      byte(key(field, WireType::Varint));
      varint(value);
    }
  }

  // The size is computed again for the length prefix and must equal the one already summed into
  // the parent's encoded_size(). An empty message is still written as its key and a zero length.
  template <class M> void embedded(std::uint32_t field, const M& message) {
    byte(key(field, WireType::Len));
    varint(encoded_size(message));
    write(message);
  }

  // The fields written here must be exactly those encoded_size(SupervisorStatus) counts.
  // server_healthy is written as 1 when true and omitted when false.
  void write(const SupervisorStatus& m) {
    text(1, m.node_id);
    number(2, m.server_healthy ? 1 : 0);
    text(3, m.supervisor_instance_id);
    text(4, m.server_instance_id);
    number(8, m.worker_count);
    number(9, m.busy_workers);
    map(11, m.target);
    map(12, m.versions);
    text(13, m.last_error);
    number(14, m.health_age_millis);
  }

  void write(const SupervisorAck&) {}
  void write(const BodyEnd&) {}
  void write(const SlotReady&) {}

  void write(const SlotFrame& m) {
    text(1, m.request_id);
    // Exactly one payload field follows the id; an empty (monostate) payload writes nothing.
    std::visit([this](const auto& payload) { variant(payload); }, m.payload);
  }

  void write(const SlotHello& m) {
    text(1, m.node_id);
    text(2, m.server_instance_id);
    text(3, m.slot_id);
    number(4, m.protocol_version);
  }

  void write(const RequestHead& m) {
    for (const auto& header : m.headers) {
      embedded(1, header);
    }
    // content_length is optional: a present 0 is still written, unlike number(), so the decoder
    // can tell 0 from absent.
    if (m.content_length) {
      byte(key(2, WireType::Varint));
      varint(*m.content_length);
    }
  }

  void write(const ResponseHead& m) {
    number(1, m.status);
    for (const auto& header : m.headers) {
      embedded(2, header);
    }
  }

  void write(const HttpHeader& m) {
    text(1, m.name);
    text(2, m.value);
  }

  void write(const Cancel& m) { text(1, m.reason); }

private:
  // Every pair becomes one LEN field under the same field number; an empty map writes nothing.
  void map(std::uint32_t field, const StringMap& entries) {
    for (const auto& [name, value] : entries) {
      byte(key(field, WireType::Len));
      varint(map_entry_size(name, value));
      text(1, name);
      text(2, value);
    }
  }

  void variant(std::monostate) {}
  void variant(const SlotHello& m) { embedded(2, m); }
  void variant(const RequestHead& m) { embedded(3, m); }
  // Data's bytes form the field itself, not an embedded message, and are written even when empty,
  // as payload_size(Data) counts.
  void variant(const Data& m) { len(key(4, WireType::Len), m.bytes); }
  void variant(const BodyEnd& m) { embedded(5, m); }
  void variant(const ResponseHead& m) { embedded(6, m); }
  void variant(const Cancel& m) { embedded(7, m); }
  void variant(const SlotReady& m) { embedded(8, m); }

  char* at_;
};

// Grows out once to the exact size and writes in place. The assertion checks that Writer stopped
// where encoded_size() said it would.
template <class M> void append(const M& message, std::string& out) {
  const std::size_t size = encoded_size(message);
  const std::size_t start = out.size();
  out.resize(start + size);
  Writer writer(out.data() + start);
  writer.write(message);
  assert(writer.position() == out.data() + out.size());
}

// Writes a zero byte, then the low 32 bits of length as four big-endian bytes, so 300 becomes 00
// 00 00 01 2C.
char* put_prefix(char* at, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  at[0] = 0;
  at[1] = static_cast<char>(n >> 24);
  at[2] = static_cast<char>(n >> 16);
  at[3] = static_cast<char>(n >> 8);
  at[4] = static_cast<char>(n);
  return at + FRAMED_PREFIX_SIZE;
}

// Appends a Data frame's fields up to its chunk, behind `prefix` bytes of room, and returns
// where the fields start.
char* append_data_head(std::string_view request_id, std::size_t size, std::size_t prefix,
                       std::string& out) {
  // Example: id "abc" with a 300-byte chunk gives 5 (key, length 3, three bytes) + 1 (chunk key) +
  // 2 (varint of 300) = 8 head bytes.
  const std::size_t head = text_size(request_id) + 1 + varint_size(size);
  const std::size_t start = out.size();
  // Reserving room for the chunk lets the caller append it later without another allocation. Only
  // the prefix and head are sized now, so the chunk bytes are never zero-filled.
  out.reserve(start + prefix + head + size);
  out.resize(start + prefix + head);
  // The prefix room stays unwritten for the caller to fill.
  char* fields = out.data() + start + prefix;
  Writer writer(fields);
  writer.text(1, request_id);
  writer.len_prefix(key(4, WireType::Len), size);
  assert(writer.position() == out.data() + out.size());
  return fields;
}

// Payload sizes mirror Writer::variant. Monostate adds nothing, and Data adds its bytes as one LEN
// field. Every other alternative adds an embedded message's key, length and body, even when the
// body is empty.
std::size_t payload_size(std::monostate) {
  return 0;
}
std::size_t payload_size(const Data& m) {
  return len_field_size(m.bytes.size());
}
template <class M> std::size_t payload_size(const M& m) {
  return len_field_size(encoded_size(m));
}

// ---- decoding ----------------------------------------------------------------------

constexpr int RECURSION_BUDGET = 100;

// fail() stores the fault and returns false, and callers return at once, so the stored fault is
// the one that stopped decoding.
enum class Fault {
  InvalidKeyValue,
  InvalidWireTypeValue,
  InvalidTag,
  WrongWireType,
  UnexpectedEndGroup,
  BufferUnderflow,
  InvalidVarint,
  InvalidUtf8,
  DelimitedLengthExceeded,
  RecursionLimit,
};

// Only pointers are kept, so in() must be given strings that outlive the Reader, such as literals.
struct Pair {
  const char* message;
  const char* field;
};

// One pass over the input. Reads inside an embedded message are bounded by the end of
// the whole input, not by the message's declared length: a field that runs past that
// length is caught when the message ends ("delimited length exceeded").
class Reader {
public:
  explicit Reader(std::string_view bytes)
      : at_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(at_ + bytes.size()) {}

  const std::uint8_t* position() const { return at_; }
  const std::uint8_t* end() const { return end_; }

  bool fail(Fault fault) {
    fault_ = fault;
    return false;
  }

  bool wrong_wire_type(WireType found, WireType expected) {
    found_ = found;
    expected_ = expected;
    return fail(Fault::WrongWireType);
  }

  // Records one step of the failure's path; called while unwinding, so innermost first.
  bool in(const char* message, const char* field) {
    // Past eight steps the outer ones are dropped, so error_text() shows at most the innermost
    // eight.
    if (pair_count_ < MAX_PAIRS) {
      pairs_[pair_count_++] = Pair{message, field};
    }
    return false;
  }

  bool varint(std::uint64_t& value) {
    // Fast path for the common one-byte varint (0 to 127). Everything else, including running out
    // of input, goes to varint_slow().
    if (at_ < end_ && *at_ < 0x80) {
      value = *at_++;
      return true;
    }
    return varint_slow(value);
  }

  bool key(std::uint32_t& field, WireType& type) {
    std::uint64_t raw;
    if (!varint(raw)) {
      return false;
    }
    // A key must fit in 32 bits. Its low three bits are the wire type (only 0 to 5 allowed), and
    // the rest is the field number, which may not be 0. Example: raw 0x22 is field 4 with wire
    // type value 2.
    if (raw > 0xFFFF'FFFFULL) {
      value_ = raw;
      return fail(Fault::InvalidKeyValue);
    }
    if ((raw & 7) > 5) {
      value_ = raw & 7;
      return fail(Fault::InvalidWireTypeValue);
    }
    if (raw >> 3 == 0) {
      return fail(Fault::InvalidTag);
    }
    field = static_cast<std::uint32_t>(raw >> 3);
    type = static_cast<WireType>(raw & 7);
    return true;
  }

  bool skip(std::size_t count) {
    // Compares count against the bytes left instead of moving at_ first, so a huge count never
    // forms a pointer beyond end_.
    if (static_cast<std::size_t>(end_ - at_) < count) {
      return fail(Fault::BufferUnderflow);
    }
    at_ += count;
    return true;
  }

  bool len(std::string_view& bytes) {
    std::uint64_t length;
    if (!varint(length)) {
      return false;
    }
    // The view points into the input and nothing is copied, so it stays valid only while the
    // caller's buffer does.
    if (length > static_cast<std::uint64_t>(end_ - at_)) {
      return fail(Fault::BufferUnderflow);
    }
    bytes = std::string_view(reinterpret_cast<const char*>(at_), length);
    at_ += length;
    return true;
  }

  // Skips a field that the message does not define.
  bool skip_field(std::uint32_t field, WireType type, int budget) {
    // The budget is checked before the wire type, so at the deepest nesting even a plain unknown
    // varint fails.
    if (budget == 0) {
      return fail(Fault::RecursionLimit);
    }
    std::uint64_t ignored;
    std::string_view bytes;
    switch (type) {
    case WireType::Varint:
      return varint(ignored);
    case WireType::I64:
      return skip(8);
    case WireType::Len:
      return len(bytes);
    case WireType::I32:
      return skip(4);
    case WireType::SGroup:
      // Each nested group costs one unit of budget.
      return skip_group(field, budget - 1);
    case WireType::EGroup:
      // An end-group key is valid only inside skip_group(), which handles it before calling here.
      return fail(Fault::UnexpectedEndGroup);
    }
    return false;
  }

  // Reads an embedded message's length, then its fields through `body(limit, budget)`.
  template <class Body> bool embedded(int budget, Body&& body) {
    std::uint64_t length;
    if (!varint(length)) {
      return false;
    }
    // The declared length is checked against the whole remaining input first, so an impossible
    // size fails as buffer underflow before the body runs.
    if (length > static_cast<std::uint64_t>(end_ - at_)) {
      return fail(Fault::BufferUnderflow);
    }
    if (budget == 0) {
      return fail(Fault::RecursionLimit);
    }
    // Inside the body, fields stop at limit only at key boundaries. A field that starts before
    // limit but ends after it leaves at_ past limit, which the check below reports.
    const std::uint8_t* limit = at_ + length;
    if (!body(limit, budget - 1)) {
      return false;
    }
    // Example: a message that declares length 3 but holds a 4-byte field ends with at_ one past
    // limit and fails here.
    return at_ == limit || fail(Fault::DelimitedLengthExceeded);
  }

  std::string error_text() const;

  // Data chunks are then left empty and the last one's place recorded, for the caller to
  // take from the input itself.
  void borrow_data() { borrowing_ = true; }
  bool borrowing() const { return borrowing_; }
  // Called for each Data field read, so the last one wins. This matches read_payload(), where a
  // repeated Data replaces the earlier bytes.
  void set_borrowed(std::string_view chunk) { borrowed_ = chunk; }
  std::string_view borrowed() const { return borrowed_; }

private:
  static constexpr int MAX_PAIRS = 8;

  bool varint_slow(std::uint64_t& value) {
    std::uint64_t result = 0;
    // At most ten bytes are read. Nine carry 63 bits, so the tenth may add only the top bit and
    // must be 0 or 1. Running out of input mid-varint counts as an invalid varint, not a buffer
    // underflow.
    for (int i = 0; i < 10; ++i) {
      if (at_ + i >= end_) {
        return fail(Fault::InvalidVarint);
      }
      const std::uint8_t b = at_[i];
      if (i == 9 && b > 1) {
        return fail(Fault::InvalidVarint);
      }
      result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        at_ += i + 1;
        value = result;
        return true;
      }
    }
    return fail(Fault::InvalidVarint);
  }

  // Skips fields until an end-group key, which must carry the start key's field number. A group
  // opened as field 5 and closed as field 6 fails.
  bool skip_group(std::uint32_t field, int budget) {
    for (;;) {
      std::uint32_t inner;
      WireType type;
      if (!key(inner, type)) {
        return false;
      }
      if (type == WireType::EGroup) {
        return inner == field || fail(Fault::UnexpectedEndGroup);
      }
      if (!skip_field(inner, type, budget)) {
        return false;
      }
    }
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
  // Details of the failure, read only by error_text(). value_ and the two wire types mean
  // something only for the faults that set them.
  Fault fault_ = Fault::BufferUnderflow;
  std::uint64_t value_ = 0;
  WireType found_ = WireType::Varint;
  WireType expected_ = WireType::Varint;
  Pair pairs_[MAX_PAIRS] = {};
  int pair_count_ = 0;
  bool borrowing_ = false;
  std::string_view borrowed_;
};

// Example result: "failed to decode Protobuf message: HttpHeader.name: RequestHead.headers:
// invalid wire type: …". Path steps come innermost first, in the order in() recorded them.
std::string Reader::error_text() const {
  std::string text = "failed to decode Protobuf message: ";
  for (int i = 0; i < pair_count_; ++i) {
    text += pairs_[i].message;
    text += '.';
    text += pairs_[i].field;
    text += ": ";
  }
  switch (fault_) {
  case Fault::InvalidKeyValue:
    text += "invalid key value: " + std::to_string(value_);
    break;
  case Fault::InvalidWireTypeValue:
    text += "invalid wire type value: " + std::to_string(value_);
    break;
  case Fault::InvalidTag:
    text += "invalid tag value: 0";
    break;
  case Fault::WrongWireType:
    text += "invalid wire type: ";
    text += wire::name(found_);
    text += " (expected ";
    text += wire::name(expected_);
    text += ')';
    break;
  case Fault::UnexpectedEndGroup:
    text += "unexpected end group tag";
    break;
  case Fault::BufferUnderflow:
    text += "buffer underflow";
    break;
  case Fault::InvalidVarint:
    text += "invalid varint";
    break;
  case Fault::InvalidUtf8:
    text += "invalid string value: data is not UTF-8 encoded";
    break;
  case Fault::DelimitedLengthExceeded:
    text += "delimited length exceeded";
    break;
  case Fault::RecursionLimit:
    text += "recursion limit reached";
    break;
  }
  return text;
}

// What a message's field handler did with one field.
enum class Step { Done, Unknown, Failed };

// Reads fields up to `limit`; `on_field(field, type)` handles the fields the message
// defines and returns Unknown for the rest, which are skipped.
template <class OnField>
bool read_fields(Reader& r, const std::uint8_t* limit, int budget, OnField&& on_field) {
  // The loop stops once position reaches limit. A field overrunning limit ends it with position
  // past limit, and embedded() then rejects that. At top level limit is the end of input, so no
  // overrun can happen there.
  while (r.position() < limit) {
    std::uint32_t field;
    WireType type;
    if (!r.key(field, type)) {
      return false;
    }
    switch (on_field(field, type)) {
    case Step::Done:
      break;
    case Step::Failed:
      return false;
    case Step::Unknown:
      if (!r.skip_field(field, type, budget)) {
        return false;
      }
      break;
    }
  }
  return true;
}

// Field readers: each checks the wire type, then reads the value.
bool expect(Reader& r, WireType found, WireType expected) {
  return found == expected || r.wrong_wire_type(found, expected);
}

bool read_number(Reader& r, WireType type, std::uint64_t& value) {
  return expect(r, type, WireType::Varint) && r.varint(value);
}

bool read_bytes(Reader& r, WireType type, std::string_view& bytes) {
  return expect(r, type, WireType::Len) && r.len(bytes);
}

bool read_text(Reader& r, WireType type, std::string_view& text) {
  // Text fields must be valid UTF-8, checked on the view before anything is copied. HttpHeader
  // uses read_bytes() and takes any bytes.
  return read_bytes(r, type, text) && (wire::is_utf8(text) || r.fail(Fault::InvalidUtf8));
}

// Copies only after the field is fully read and checked, so a failed read leaves out unchanged.
bool read_text(Reader& r, WireType type, std::string& out) {
  std::string_view text;
  if (!read_text(r, type, text)) {
    return false;
  }
  out.assign(text);
  return true;
}

bool read_text(Reader& r, WireType type, RequestId& out) {
  std::string_view text;
  if (!read_text(r, type, text)) {
    return false;
  }
  out.assign(text);
  return true;
}

bool read_bytes(Reader& r, WireType type, std::string& out) {
  std::string_view bytes;
  if (!read_bytes(r, type, bytes)) {
    return false;
  }
  out.assign(bytes);
  return true;
}

// On failure adds this field to the path. Each enclosing field_step() adds its own as the failure
// returns outward.
Step field_step(Reader& r, bool ok, const char* message, const char* field) {
  return ok ? Step::Done : (r.in(message, field), Step::Failed);
}

bool merge(Reader& r, const std::uint8_t* limit, int budget, HttpHeader& m) {
  return read_fields(r, limit, budget, [&](std::uint32_t field, WireType type) {
    switch (field) {
    case 1:
      return field_step(r, read_bytes(r, type, m.name), "HttpHeader", "name");
    case 2:
      return field_step(r, read_bytes(r, type, m.value), "HttpHeader", "value");
    default:
      return Step::Unknown;
    }
  });
}

// Checks the LEN wire type before reading a length, then merges into the m it is given. hold()
// relies on this so that repeated payload fields accumulate in one message.
template <class M> bool read_embedded(Reader& r, WireType type, int budget, M& m) {
  return expect(r, type, WireType::Len) &&
         r.embedded(budget, [&](const std::uint8_t* limit, int inner) {
           return merge(r, limit, inner, m);
         });
}

// How many `field` LEN fields lie ahead up to `limit`, counted on a copy of the reader so
// that the list is sized once; anything malformed ends the count and is left to the read.
std::size_t count_len_fields(Reader r, const std::uint8_t* limit, int budget,
                             std::uint32_t wanted) {
  std::size_t count = 0;
  while (r.position() < limit) {
    std::uint32_t field;
    WireType type;
    if (!r.key(field, type)) {
      break;
    }
    // Only LEN occurrences are counted. A wrong-typed occurrence is skipped here and fails later,
    // in the real read, through expect().
    if (field == wanted && type == WireType::Len) {
      ++count;
    }
    if (!r.skip_field(field, type, budget)) {
      break;
    }
  }
  return count;
}

void reserve_headers(Reader& r, const std::uint8_t* limit, int budget, std::uint32_t field,
                     std::size_t spare, http::Headers& headers) {
  // Nothing is reserved when no header lies ahead, so header-less messages never allocate. spare
  // adds room beyond what the input holds.
  if (const std::size_t more = count_len_fields(r, limit, budget, field)) {
    headers.reserve(headers.size() + more + spare);
  }
}

bool read_header(Reader& r, WireType type, int budget, http::Headers& headers) {
  // Each header gets a fresh element and is read into it in place. If the read fails the element
  // stays, but decode() and decode_frame() then discard the whole message.
  return read_embedded(r, type, budget, headers.emplace_back());
}

template <class Empty>
bool merge(Reader& r, const std::uint8_t* limit, int budget,
           Empty&) requires(std::is_same_v<Empty, SupervisorAck> ||
                            std::is_same_v<Empty, BodyEnd> || std::is_same_v<Empty, SlotReady>) {
  // These messages define no fields, so anything present is skipped as unknown rather than
  // rejected.
  return read_fields(r, limit, budget, [](std::uint32_t, WireType) { return Step::Unknown; });
}

bool merge(Reader& r, const std::uint8_t* limit, int budget, Cancel& m) {
  return read_fields(r, limit, budget, [&](std::uint32_t field, WireType type) {
    if (field == 1) {
      return field_step(r, read_text(r, type, m.reason), "Cancel", "reason");
    }
    return Step::Unknown;
  });
}

bool merge(Reader& r, const std::uint8_t* limit, int budget, SlotHello& m) {
  return read_fields(r, limit, budget, [&](std::uint32_t field, WireType type) {
    std::uint64_t number = 0;
    switch (field) {
    case 1:
      return field_step(r, read_text(r, type, m.node_id), "SlotHello", "node_id");
    case 2:
      return field_step(r, read_text(r, type, m.server_instance_id), "SlotHello",
                        "server_instance_id");
    case 3:
      return field_step(r, read_text(r, type, m.slot_id), "SlotHello", "slot_id");
    case 4:
      // Keeps the low 32 bits of the varint, so 2^32 + 1 reads as 1; a repeated field overwrites
      // the earlier value.
      if (!read_number(r, type, number)) {
        return field_step(r, false, "SlotHello", "protocol_version");
      }
      m.protocol_version = static_cast<std::uint32_t>(number);
      return Step::Done;
    default:
      return Step::Unknown;
    }
  });
}

bool merge(Reader& r, const std::uint8_t* limit, int budget, RequestHead& m) {
  // Counted before reading, so the emplace_back() calls below don't reallocate when the count is
  // right.
  reserve_headers(r, limit, budget, 1, 0, m.headers);
  return read_fields(r, limit, budget, [&](std::uint32_t field, WireType type) {
    std::uint64_t number = 0;
    switch (field) {
    case 1:
      return field_step(r, read_header(r, type, budget, m.headers), "RequestHead", "headers");
    case 2:
      if (!read_number(r, type, number)) {
        return field_step(r, false, "RequestHead", "content_length");
      }
      // Any value, 0 included, marks content_length as present.
      m.content_length = number;
      return Step::Done;
    default:
      return Step::Unknown;
    }
  });
}

bool merge(Reader& r, const std::uint8_t* limit, int budget, ResponseHead& m) {
  // Room for the two headers the router adds before it answers the client.
  reserve_headers(r, limit, budget, 2, 2, m.headers);
  return read_fields(r, limit, budget, [&](std::uint32_t field, WireType type) {
    std::uint64_t number = 0;
    switch (field) {
    case 1:
      if (!read_number(r, type, number)) {
        return field_step(r, false, "ResponseHead", "status");
      }
      // Keeps the low 32 bits, as for protocol_version.
      m.status = static_cast<std::uint32_t>(number);
      return Step::Done;
    case 2:
      return field_step(r, read_header(r, type, budget, m.headers), "ResponseHead", "headers");
    default:
      return Step::Unknown;
    }
  });
}

// A map entry: key 1 and value 2, both text; a missing one is empty.
bool read_map_entry(Reader& r, WireType type, int budget, StringMap& map) {
  // name and value are views into the input. They are copied into the map only after the whole
  // entry reads cleanly, so a failure leaves the map unchanged.
  std::string_view name;
  std::string_view value;
  const bool ok = expect(r, type, WireType::Len) &&
                  r.embedded(budget, [&](const std::uint8_t* limit, int inner) {
                    return read_fields(r, limit, inner, [&](std::uint32_t field, WireType t) {
                      switch (field) {
                      case 1:
                        // Failures here add no path step of their own; the outer field_step()
                        // names the map field instead.
                        return read_text(r, t, name) ? Step::Done : Step::Failed;
                      case 2:
                        return read_text(r, t, value) ? Step::Done : Step::Failed;
                      default:
                        return Step::Unknown;
                      }
                    });
                  });
  if (ok) {
    // A repeated key overwrites, so the last entry for a name wins.
    map.insert_or_assign(std::string(name), std::string(value));
  }
  return ok;
}

bool merge(Reader& r, const std::uint8_t* limit, int budget, SupervisorStatus& m) {
  return read_fields(r, limit, budget, [&](std::uint32_t field, WireType type) {
    constexpr const char* self = "SupervisorStatus";
    std::uint64_t number = 0;
    switch (field) {
    case 1:
      return field_step(r, read_text(r, type, m.node_id), self, "node_id");
    case 2:
      if (!read_number(r, type, number)) {
        return field_step(r, false, self, "server_healthy");
      }
      // Any nonzero value reads as true, not just 1.
      m.server_healthy = number != 0;
      return Step::Done;
    case 3:
      return field_step(r, read_text(r, type, m.supervisor_instance_id), self,
                        "supervisor_instance_id");
    case 4:
      return field_step(r, read_text(r, type, m.server_instance_id), self, "server_instance_id");
    case 8:
      // read_number() binds a 64-bit reference, so these counts are read straight into the fields
      // with no narrowing.
      return field_step(r, read_number(r, type, m.worker_count), self, "worker_count");
    case 9:
      return field_step(r, read_number(r, type, m.busy_workers), self, "busy_workers");
    case 11:
      return field_step(r, read_map_entry(r, type, budget, m.target), self, "target");
    case 12:
      return field_step(r, read_map_entry(r, type, budget, m.versions), self, "versions");
    case 13:
      return field_step(r, read_text(r, type, m.last_error), self, "last_error");
    case 14:
      return field_step(r, read_number(r, type, m.health_age_millis), self, "health_age_millis");
    default:
      return Step::Unknown;
    }
  });
}

// A field of the variant already held merges into it; another variant starts afresh.
template <class V> V& hold(Payload& payload) {
  // Example: two SlotHello fields merge, with fields present in the second overwriting the
  // first's. A RequestHead after them then replaces the SlotHello.
  if (auto* held = std::get_if<V>(&payload)) {
    return *held;
  }
  return payload.emplace<V>();
}

bool read_payload(Reader& r, std::uint32_t field, WireType type, int budget, Payload& payload) {
  // Only fields 2 to 8 reach this switch, so the default case is field 8.
  switch (field) {
  case 2:
    return read_embedded(r, type, budget, hold<SlotHello>(payload));
  case 3:
    return read_embedded(r, type, budget, hold<RequestHead>(payload));
  case 4: {
    std::string_view bytes;
    if (!read_bytes(r, type, bytes)) {
      return false;
    }
    // In borrowing mode the chunk is left empty and only its place is kept. decode_frame() can
    // then give the input's own buffer to the Data instead of copying.
    if (r.borrowing()) {
      r.set_borrowed(bytes);
      bytes = {};
    }
    // Unlike the embedded alternatives, a repeated Data replaces its bytes instead of merging into
    // them.
    if (auto* held = std::get_if<Data>(&payload)) {
      held->bytes.assign(bytes);
    } else {
      payload.emplace<Data>(Data{std::string(bytes)});
    }
    return true;
  }
  case 5:
    return read_embedded(r, type, budget, hold<BodyEnd>(payload));
  case 6:
    return read_embedded(r, type, budget, hold<ResponseHead>(payload));
  case 7:
    return read_embedded(r, type, budget, hold<Cancel>(payload));
  default:
    return read_embedded(r, type, budget, hold<SlotReady>(payload));
  }
}

bool merge(Reader& r, const std::uint8_t* limit, int budget, SlotFrame& m) {
  return read_fields(r, limit, budget, [&](std::uint32_t field, WireType type) {
    if (field == 1) {
      return field_step(r, read_text(r, type, m.request_id), "SlotFrame", "request_id");
    }
    // Fields 2 to 8 share the one payload; each occurrence replaces it or merges into it through
    // hold().
    if (field >= 2 && field <= 8) {
      return field_step(r, read_payload(r, field, type, budget, m.payload), "SlotFrame", "payload");
    }
    return Step::Unknown;
  });
}

} // namespace

// Must sum exactly what Writer::write(SupervisorStatus) emits. server_healthy costs a key plus a
// one-byte varint when true, and nothing when false.
std::size_t encoded_size(const SupervisorStatus& m) {
  return text_size(m.node_id) + (m.server_healthy ? 2 : 0) + text_size(m.supervisor_instance_id) +
         text_size(m.server_instance_id) + number_size(m.worker_count) +
         number_size(m.busy_workers) + map_size(m.target) + map_size(m.versions) +
         text_size(m.last_error) + number_size(m.health_age_millis);
}

std::size_t encoded_size(const SupervisorAck&) {
  return 0;
}
std::size_t encoded_size(const BodyEnd&) {
  return 0;
}
std::size_t encoded_size(const SlotReady&) {
  return 0;
}

std::size_t encoded_size(const SlotFrame& m) {
  return text_size(m.request_id) +
         std::visit([](const auto& payload) { return payload_size(payload); }, m.payload);
}

std::size_t encoded_size(const SlotHello& m) {
  return text_size(m.node_id) + text_size(m.server_instance_id) + text_size(m.slot_id) +
         number_size(m.protocol_version);
}

std::size_t encoded_size(const RequestHead& m) {
  // A present content_length costs its key and varint even when it is 0, matching
  // Writer::write(RequestHead).
  return headers_size(m.headers) + (m.content_length ? 1 + varint_size(*m.content_length) : 0);
}

std::size_t encoded_size(const ResponseHead& m) {
  return number_size(m.status) + headers_size(m.headers);
}

std::size_t encoded_size(const HttpHeader& m) {
  return text_size(m.name) + text_size(m.value);
}

std::size_t encoded_size(const Cancel& m) {
  return text_size(m.reason);
}

void encode(const SupervisorStatus& message, std::string& out) {
  append(message, out);
}
void encode(const SupervisorAck& message, std::string& out) {
  append(message, out);
}
void encode(const SlotFrame& message, std::string& out) {
  // Frames with any other payload take the ordinary sized path.
  const auto* data = std::get_if<Data>(&message.payload);
  if (data == nullptr) {
    append(message, out);
    return;
  }
  // The chunk is the frame's last field: size the buffer for what precedes it and append
  // the chunk, so that its bytes are copied once and never zero-filled first.
  append_data_head(message.request_id, data->bytes.size(), 0, out);
  out.append(data->bytes);
}
void encode(const SlotHello& message, std::string& out) {
  append(message, out);
}
void encode(const RequestHead& message, std::string& out) {
  append(message, out);
}
void encode(const ResponseHead& message, std::string& out) {
  append(message, out);
}
void encode(const HttpHeader& message, std::string& out) {
  append(message, out);
}
void encode(const Cancel& message, std::string& out) {
  append(message, out);
}
void encode(const BodyEnd& message, std::string& out) {
  append(message, out);
}
void encode(const SlotReady& message, std::string& out) {
  append(message, out);
}

// Appends only the fields ahead of a size-byte chunk, with no room reserved for it. The chunk's
// length is already written, so the caller must follow with exactly size bytes for the message to
// be whole.
void data_frame_fields(std::string_view request_id, std::size_t size, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + text_size(request_id) + 1 + varint_size(size));
  Writer writer(out.data() + start);
  writer.text(1, request_id);
  writer.len_prefix(key(4, WireType::Len), size);
  assert(writer.position() == out.data() + out.size());
}

namespace {

// A varint at `at`, or nothing when `bytes` ends inside it (or it is longer than 10 bytes,
// which `fault` then tells).
std::optional<std::uint64_t> varint_at(std::string_view bytes, std::size_t& at, bool& fault) {
  // Reads seven-bit groups, low group first, so bytes AC 02 give 44 + (2 << 7) = 300. at moves
  // past every byte read, even when nothing is returned.
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (at >= bytes.size())
      return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(bytes[at++]);
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80u) == 0)
      return value;
  }
  fault = true;
  return std::nullopt;
}

// The head of a Data frame as data_frame_fields() writes it: the request_id, then the key and
// length of a chunk that runs to the end of the message.
struct DataHead {
  // Partial means first ends before the head can be judged and more bytes are needed. Other means
  // the message is not a Data frame in exactly this layout. Data means size holds the head's byte
  // count.
  enum class Kind : std::uint8_t { Partial, Other, Data } kind = Kind::Other;
  std::string_view request_id;
  std::size_t size = 0;
};

// first is the part of the message received so far, and length is the whole message's length. The
// result depends only on the bytes within first.
DataHead read_data_head(std::string_view first, std::size_t length) {
  using Kind = DataHead::Kind;
  DataHead head;
  std::size_t at = 0;
  bool fault = false;
  // A varint longer than ten bytes can never complete, so that case returns Other instead of
  // waiting for more.
  const auto partial = [&] { return DataHead{fault ? Kind::Other : Kind::Partial, {}, 0}; };
  if (at >= first.size())
    return partial();
  // The request_id field is absent when the id is empty, just as Writer::text omits it.
  if (static_cast<std::uint8_t>(first[at]) == key(1, WireType::Len)) {
    ++at;
    const auto id_size = varint_at(first, at, fault);
    if (!id_size)
      return partial();
    // An id longer than the whole message can never arrive in full, so it is classed Other, not
    // Partial.
    if (*id_size > length)
      return head;
    // Uses >= rather than >, so the chunk key after the id must also be present before the head
    // can be judged.
    if (at + *id_size >= first.size())
      return partial();
    head.request_id = first.substr(at, *id_size);
    at += *id_size;
    // An id that isn't UTF-8 would fail decoding, so the message is classed Other, not Data.
    if (!wire::is_utf8(head.request_id))
      return head;
  }
  if (at >= first.size())
    return partial();
  if (static_cast<std::uint8_t>(first[at++]) != key(4, WireType::Len))
    return head;
  const auto chunk = varint_at(first, at, fault);
  if (!chunk)
    return partial();
  // The chunk must run exactly to the message's end. With an 8-byte head and length 308, only a
  // chunk length of 300 qualifies; any extra field or trailing byte makes it Other.
  if (at > length || *chunk != length - at)
    return head;
  head.kind = Kind::Data;
  head.size = at;
  return head;
}

} // namespace

// nullopt asks for more of the message, and 0 means it is not a Data frame in this layout.
// Otherwise the result is the head's size, and the remaining length minus that many bytes is the
// chunk.
std::optional<std::size_t> data_frame_head_size(std::string_view first, std::size_t length) {
  const DataHead head = read_data_head(first, length);
  if (head.kind == DataHead::Kind::Partial)
    return std::nullopt;
  return head.kind == DataHead::Kind::Data ? head.size : 0;
}

// head must be exactly the bytes data_frame_head_size() accepted for this chunk. The id is copied
// out of head, and the chunk is moved in unchanged.
SlotFrame data_frame(std::string_view head, std::string&& chunk) {
  const DataHead read = read_data_head(head, head.size() + chunk.size());
  assert(read.kind == DataHead::Kind::Data && read.size == head.size());
  return SlotFrame{RequestId(read.request_id), Data{std::move(chunk)}};
}

// Example: id "abc" with size 300 appends a prefix for length 308, then 8 head bytes. The caller
// then appends the 300 chunk bytes, whose room is already reserved.
void data_frame_header(std::string_view request_id, std::size_t size, std::string& out) {
  const std::size_t start = out.size();
  char* fields = append_data_head(request_id, size, FRAMED_PREFIX_SIZE, out);
  // The prefix counts the head fields just written plus the chunk still to come.
  put_prefix(out.data() + start, static_cast<std::size_t>(out.data() + out.size() - fields) + size);
}

template <class M> void encode_framed(const M& message, std::string& out) {
  if constexpr (std::is_same_v<M, SlotFrame>) {
    if (const auto* data = std::get_if<Data>(&message.payload)) {
      data_frame_header(message.request_id, data->bytes.size(), out);
      out.append(data->bytes);
      return;
    }
  }
  // Every other message is sized, prefixed and written in place after a single resize.
  const std::size_t size = encoded_size(message);
  const std::size_t start = out.size();
  out.resize(start + FRAMED_PREFIX_SIZE + size);
  Writer writer(put_prefix(out.data() + start, size));
  writer.write(message);
  assert(writer.position() == out.data() + out.size());
}

// Explicit instantiations, so callers in other files can link against the template defined here.
template void encode_framed<SupervisorStatus>(const SupervisorStatus&, std::string&);
template void encode_framed<SupervisorAck>(const SupervisorAck&, std::string&);
template void encode_framed<SlotFrame>(const SlotFrame&, std::string&);
template void encode_framed<SlotHello>(const SlotHello&, std::string&);
template void encode_framed<RequestHead>(const RequestHead&, std::string&);
template void encode_framed<ResponseHead>(const ResponseHead&, std::string&);
template void encode_framed<HttpHeader>(const HttpHeader&, std::string&);
template void encode_framed<Cancel>(const Cancel&, std::string&);
template void encode_framed<BodyEnd>(const BodyEnd&, std::string&);
template void encode_framed<SlotReady>(const SlotReady&, std::string&);

// Reads the whole input as one T. On failure value stays empty and error holds error_text(), so
// nothing partly decoded is returned.
template <class T> Decoded<T> decode(std::string_view bytes) {
  Reader reader(bytes);
  Decoded<T> result;
  T message;
  if (merge(reader, reader.end(), RECURSION_BUDGET, message)) {
    result.value.emplace(std::move(message));
  } else {
    result.error = reader.error_text();
  }
  return result;
}

template Decoded<SupervisorStatus> decode<SupervisorStatus>(std::string_view);
template Decoded<SupervisorAck> decode<SupervisorAck>(std::string_view);
template Decoded<SlotFrame> decode<SlotFrame>(std::string_view);
template Decoded<SlotHello> decode<SlotHello>(std::string_view);
template Decoded<RequestHead> decode<RequestHead>(std::string_view);
template Decoded<ResponseHead> decode<ResponseHead>(std::string_view);
template Decoded<HttpHeader> decode<HttpHeader>(std::string_view);
template Decoded<Cancel> decode<Cancel>(std::string_view);
template Decoded<BodyEnd> decode<BodyEnd>(std::string_view);
template Decoded<SlotReady> decode<SlotReady>(std::string_view);

// Takes the buffer by rvalue so a Data chunk can reuse it; other payloads decode just as
// decode<SlotFrame>() would.
Decoded<SlotFrame> decode_frame(std::string&& message) {
  Reader reader(message);
  reader.borrow_data();
  Decoded<SlotFrame> result;
  SlotFrame frame;
  if (!merge(reader, reader.end(), RECURSION_BUDGET, frame)) {
    result.error = reader.error_text();
    return result;
  }
  auto* data = std::get_if<Data>(&frame.payload);
  // borrowed() is the last Data chunk read. When the final payload is Data, that chunk is the one
  // the frame keeps, since any later payload field would have replaced the Data.
  const std::string_view chunk = reader.borrowed();
  // An empty chunk needs no buffer, because Data's bytes are already empty.
  if (data != nullptr && !chunk.empty()) {
    // The chunk moves to the front of the buffer: no allocation, one move of its bytes.
    message.erase(0, static_cast<std::size_t>(chunk.data() - message.data()));
    // chunk.data() was read before erase() shifted the bytes; from here on only its size is used,
    // to cut off what followed the chunk.
    message.resize(chunk.size());
    data->bytes = std::move(message);
  }
  result.value.emplace(std::move(frame));
  return result;
}

} // namespace ostrel::proto
