#pragma once
// The node identifier rule, and the quoting used to echo untrusted text in messages.

#include <string>
#include <string_view>

namespace ostrel::lib {

// 1 to 64 bytes; the first an ASCII letter or digit; every byte an ASCII letter, digit, "-",
// "." or "_". Throws lib::Error "invalid node identifier <debug_quoted(id)>".
void validate_node_id(std::string_view id);

// `text` in double quotes. Escaped: \" and \\; \t, \n, \r; other control characters (C0,
// DEL, C1) as \u{hex}, e.g. \u{0}, \u{7f}, \u{85}; bytes that are not valid UTF-8 as \xNN
// (two upper-case hex digits). Everything else, including printable non-ASCII characters,
// is copied unchanged.
std::string debug_quoted(std::string_view text);
// The same appended to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

} // namespace ostrel::lib
