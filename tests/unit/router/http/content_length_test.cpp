/*
 * content_length reads only the first content-length header. It returns an empty optional when the
 * header is absent and a number for plain decimal digits, with one optional '+' and leading zeros,
 * up to 18446744073709551615. Anything else, including whitespace, signs other than one '+', hex,
 * exponents, overflow or non-ASCII bytes, yields the invalid_content_length ForwardError.
 */
#include "router/http/content_length.hpp"

#include <gtest/gtest.h>

namespace ostrel::router::http {
namespace {

TEST(ContentLength, Table) {
  struct Row {
    const char* value;
    std::optional<std::uint64_t> length; // nullopt: refused
  };
  const std::vector<Row> rows = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"005", 5},
      {"18446744073709551615", 18446744073709551615ull},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"5 ", std::nullopt},
      {" 5", std::nullopt},
      {"5\t", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"5\xc3\xa9", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const auto result = content_length({{"content-length", row.value}});
    if (row.length) {
      // Alternative 0 of the result is the optional length.
      ASSERT_TRUE(std::holds_alternative<std::optional<std::uint64_t>>(result));
      EXPECT_EQ(std::get<0>(result), row.length);
    } else {
      ASSERT_TRUE(std::holds_alternative<ForwardError>(result));
      EXPECT_EQ(std::get<ForwardError>(result),
                ForwardError::invalid_request(ForwardError::invalid_content_length));
    }
  }
}

// A bad second value is never read, but a bad first value fails even when a good one follows.
TEST(ContentLength, AbsentAndOnlyFirstValueRead) {
  EXPECT_EQ(std::get<0>(content_length({{"host", "x"}})), std::nullopt);
  EXPECT_EQ(std::get<0>(content_length({{"content-length", "7"}, {"content-length", "junk"}})),
            std::optional<std::uint64_t>{7});
  EXPECT_TRUE(std::holds_alternative<ForwardError>(
      content_length({{"content-length", "junk"}, {"content-length", "7"}})));
}

} // namespace
} // namespace ostrel::router::http
