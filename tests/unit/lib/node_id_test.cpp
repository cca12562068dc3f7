/*
 * Checks the node identifier rule and the quoting used in its error text. validate_node_id accepts
 * 1 to 64 bytes that start with an ASCII letter or digit and go on with letters, digits, '.', '-'
 * or '_'. Anything else makes it throw Error, whose message quotes the input in the form
 * debug_quoted produces.
 */
#include "lib/error.hpp"
#include "lib/node_id.hpp"

#include <gtest/gtest.h>
#include <string>

namespace ostrel::lib {
namespace {

TEST(NodeId, AcceptsTheAllowedForms) {
  const std::string accepted[] = {
      "a", "7", "Node-1.eu_West", "Z.-_", std::string(64, 'x'), "0" + std::string(63, '_')};
  for (const auto& id : accepted) {
    // Labels any failure with the identifier being checked.
    SCOPED_TRACE(id);
    EXPECT_NO_THROW(validate_node_id(id));
  }
}

TEST(NodeId, RefusesWithTheQuotedIdentifier) {
  struct Case {
    std::string id;
    std::string message;
  };
  // Each message quotes the refused input, with quotes, backslashes and control bytes escaped and
  // the valid multi-byte sequence kept raw.
  const Case cases[] = {
      {"", R"(invalid node identifier "")"},
      {std::string(65, 'a'), "invalid node identifier \"" + std::string(65, 'a') + "\""},
      {"-a", R"(invalid node identifier "-a")"},
      {".a", R"(invalid node identifier ".a")"},
      {"_a", R"(invalid node identifier "_a")"},
      {"node one", R"(invalid node identifier "node one")"},
      {"a/b", R"(invalid node identifier "a/b")"},
      {"caf\xc3\xa9", "invalid node identifier \"caf\xc3\xa9\""},
      {"a\"b\\c", R"(invalid node identifier "a\"b\\c")"},
      {"a\nb\x7f", R"(invalid node identifier "a\nb\u{7f}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    try {
      validate_node_id(c.id);
      // Reached only when nothing was thrown; an exception of a type other than Error escapes the
      // catch and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(DebugQuoted, EscapesControlAndInvalidBytesOnly) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\x7f"
       "b",
       R"("a\u{7f}b")"},                        // DEL amid plain text
      {"caf\xc3\xa9 ok", "\"caf\xc3\xa9 ok\""}, // plain text around a printable character
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string("nul\0x", 5), R"("nul\u{0}x")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\xc2\x85", R"("\u{85}")"},           // C1 control
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},  // euro sign, printable
      {"\xff\xc3", R"("\xFF\xC3")"},         // not UTF-8
      {"\xed\xa0\x80", R"("\xED\xA0\x80")"}, // encoded surrogate
      {"\xc0\xaf", R"("\xC0\xAF")"},         // overlong slash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_quoted(c.text), c.quoted);
  }
}

} // namespace
} // namespace ostrel::lib
