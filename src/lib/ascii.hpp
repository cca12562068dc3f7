#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// ASCII case as tolower() has it in the C locale the programs run in: only 'A' to 'Z'
// change, so other bytes (UTF-8 among them) pass as they are; inline, without a call per
// byte.
namespace ostrel::lib {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline void lower_in_place(std::string& text) {
  for (char& c : text)
    c = ascii_lower(c);
}

// Into `out`, whose room is reused.
inline void assign_lowered(std::string& out, std::string_view text) {
  out.assign(text);
  lower_in_place(out);
}

inline std::string lowered(std::string_view text) {
  std::string out(text);
  lower_in_place(out);
  return out;
}

// `text` lowered is `lower` (which is lower case already); nothing is copied.
constexpr bool lowered_equals(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

} // namespace ostrel::lib
