/*
 * Validates node identifiers, checks that text is well-formed UTF-8, and builds the escaped,
 * quoted form of arbitrary text for messages. utf8_sequence is the shared decoder. valid_utf8
 * walks text one sequence at a time with it. append_debug_quoted copies plain ASCII runs directly,
 * and for every other byte uses the decoder to choose between escaping a code point, copying it,
 * or writing the byte as \xNN.
 */
#include "lib/node_id.hpp"

#include "lib/error.hpp"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>

namespace ostrel::lib {

namespace {

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the valid UTF-8 sequence at the start of `s` and its code point; 0 when invalid.
std::size_t utf8_sequence(std::string_view s, char32_t& code_point) {
  // Callers pass non-empty text. The lead byte fixes the length and min, the smallest code point
  // that length may encode.
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t length;
  char32_t min;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, min = 0x80, code_point = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, min = 0x800, code_point = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, min = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[i]);
    if ((next & 0xc0) != 0x80)
      return 0;
    code_point = (code_point << 6) | (next & 0x3f);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. For example, C0 80 decodes to 0,
  // which is below min 0x80, and ED A0 80 decodes to the surrogate 0xD800.
  if (code_point < min || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff))
    return 0;
  return length;
}

} // namespace

void validate_node_id(std::string_view id) {
  // For example "node-1" passes, "-node" fails at its first byte, and 65 letters fail on length.
  bool valid = !id.empty() && id.size() <= 64 && is_alnum(static_cast<unsigned char>(id[0]));
  for (std::size_t i = 1; valid && i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    valid = is_alnum(c) || c == '-' || c == '.' || c == '_';
  }
  if (!valid)
    throw Error("invalid node identifier " + debug_quoted(id));
}

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t length = utf8_sequence(text, cp);
    if (length == 0)
      return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  // Plain printable ASCII, by far the most of any text, is copied a run at a time.
  const auto plain = [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
  out += '"';
  while (!text.empty()) {
    const std::size_t run =
        static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), plain) - text.begin());
    out.append(text.data(), run);
    text.remove_prefix(run);
    if (text.empty())
      break;
    char32_t cp = 0;
    const std::size_t length = utf8_sequence(text, cp);
    // An invalid byte is escaped alone and decoding restarts at the next one, so FF 41 becomes
    // \xFFA.
    if (length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      else
        out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  out += '"';
}

} // namespace ostrel::lib
