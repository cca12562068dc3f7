#pragma once
// Protocol Buffers wire primitives: varints, keys and UTF-8 checking. Free of any I/O
// library so that the codec can be built on its own (the fuzz target does).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::proto::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  I64 = 1,
  Len = 2,
  SGroup = 3,
  EGroup = 4,
  I32 = 5,
};

// The name used in decode errors.
std::string_view name(WireType type) noexcept;

constexpr std::uint8_t key(std::uint32_t field, WireType type) {
  return static_cast<std::uint8_t>(field << 3 | static_cast<std::uint32_t>(type));
}

constexpr std::size_t varint_size(std::uint64_t value) {
  return (static_cast<std::size_t>(std::bit_width(value | 1)) + 6) / 7;
}

// Writes the varint at `out` and returns the position after it.
inline char* put_varint(char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

// Size of a LEN field with a one-byte key and `length` bytes of content.
constexpr std::size_t len_field_size(std::size_t length) {
  return 1 + varint_size(length) + length;
}

bool is_utf8(std::string_view text) noexcept;

} // namespace ostrel::proto::wire
