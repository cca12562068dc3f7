/*
 * Names wire types for decode errors and checks that bytes are well-formed UTF-8. is_utf8 skips
 * eight ASCII bytes at a time. It then checks each multi-byte sequence's length, its continuation
 * bytes, overlong forms, surrogates and the upper limit.
 */
#include "proto/wire.hpp"

#include <cstring>

namespace ostrel::proto::wire {

std::string_view name(WireType type) noexcept {
  switch (type) {
  case WireType::Varint:
    return "VARINT";
  case WireType::I64:
    return "I64";
  case WireType::Len:
    return "LEN";
  case WireType::SGroup:
    return "SGROUP";
  case WireType::EGroup:
    return "EGROUP";
  case WireType::I32:
    return "I32";
  }
  // Any value outside the six enumerators, such as a wire type of 6, is named "?".
  return "?";
}

bool is_utf8(std::string_view text) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // No byte of the eight has its top bit set, so all are ASCII. memcpy reads the word without
      // needing alignment.
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    auto continuation = [&](std::ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
    if (c < 0xC2) {
      // A stray continuation byte, or an overlong two-byte form.
      return false;
    }
    if (c < 0xE0) {
      if (end - p < 2 || !continuation(1)) {
        return false;
      }
      p += 2;
    } else if (c < 0xF0) {
      if (end - p < 3 || !continuation(1) || !continuation(2)) {
        return false;
      }
      // Overlong forms and the UTF-16 surrogates are not text.
      if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) {
        return false;
      }
      p += 3;
    } else if (c < 0xF5) {
      if (end - p < 4 || !continuation(1) || !continuation(2) || !continuation(3)) {
        return false;
      }
      // Overlong forms and code points above U+10FFFF.
      if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) {
        return false;
      }
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

} // namespace ostrel::proto::wire
