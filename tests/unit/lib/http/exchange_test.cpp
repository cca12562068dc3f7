/*
 * Table test of parse_content_length: only a run of ASCII decimal digits that fits in 64 bits is
 * accepted, leading zeros included; signs, spaces, lists, hex, exponents, trailing non-ASCII bytes
 * and the empty string are refused.
 */
#include "lib/http/exchange.hpp"

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

TEST(ParseContentLength, Table) {
  struct Row {
    const char* value;
    std::optional<std::uint64_t> length; // nullopt: refused
  };
  // The largest uint64_t value is accepted; one above it overflows and is refused.
  const Row rows[] = {
      {"0", 0},
      {"5", 5},
      {"005", 5},
      {"18446744073709551615", 18446744073709551615ull},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5, 5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"5\xc3\xa9", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(parse_content_length(row.value), row.length);
  }
}

} // namespace
} // namespace ostrel::http
