/*
 * Tests the /proc helpers: parse_pid takes unsigned 32-bit decimal tokens, parent_from_stat picks
 * the parent id out of a stat line, and the file and directory readers give no value for a missing
 * path but throw for other failures.
 */
#include "process/proc_files.hpp"

#include <gtest/gtest.h>

namespace ostrel::process {
namespace {

// A single leading '+' is allowed; 4294967296 overflows 32 bits, and '-', hex, repeated signs,
// leading spaces and trailing letters are all refused.
TEST(ParsePid, AcceptsOnlyUnsigned32BitDecimals) {
  const struct {
    const char* token;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"1", 1u},    {"4294967295", 4294967295u},
      {"+42", 42u}, {"4294967296", {}},
      {"-1", {}},   {"", {}},
      {"+", {}},    {"12a", {}},
      {"0x10", {}}, {"++1", {}},
      {" 1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(parse_pid(c.token), c.expected);
  }
}

// A command name may itself hold ") ", so only the last ')' ends it; the state field follows, then
// the parent.
TEST(ParentFromStat, ReadsTheFieldsAfterTheLastClosingParenthesis) {
  const struct {
    const char* line;
    std::optional<std::uint32_t> parent;
  } cases[] = {
      {"123 (sleep) S 77 123 3847 0 -1", 77u},
      // A command name made to look like the end of the name and a parent field.
      {"123 (x) S 1 () S 77 123 3847 0", 77u},
      {"123 (a) b) R 9 1", 9u},
      {"123 (sleep) S", {}},
      {"123 (sleep)S 77", {}},
      {"123 sleep S 77", {}},
      {"123 (sleep) S x77 1", {}},
      {"123 (sleep) S 77\n", 77u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // For "123 (a) b) R 9 1", the text after the last ')' is " R 9 1", so the parent is 9.
    EXPECT_EQ(parent_from_stat(c.line), c.parent);
  }
}

TEST(ProcFiles, MissingFilesAndDirectoriesAreAbsentNotErrors) {
  EXPECT_FALSE(read_proc_file("/proc/4294967295/stat").has_value());
  EXPECT_FALSE(list_proc_dir("/proc/4294967295/task").has_value());
  const auto threads = list_proc_dir("/proc/self/task");
  ASSERT_TRUE(threads.has_value());
  EXPECT_FALSE(threads->empty());
  // Reading a directory fails for a reason other than absence, so it is thrown rather than turned
  // into no value.
  EXPECT_THROW(read_proc_file("/proc/self/task/"), std::system_error); // a directory
}

} // namespace
} // namespace ostrel::process
