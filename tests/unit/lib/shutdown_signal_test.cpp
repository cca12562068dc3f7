#include "support/child_process.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace ostrel::lib {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownSignal, FirstSignalStopsAndLaterOnesAreCaught) {
  struct Case {
    int first;
    int second;
  };
  for (const auto& c : {Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGTERM}, Case{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(testing::Message() << "signals " << c.first << " then " << c.second);
    ostrel::test::ChildProcess child({OSTREL_SIGNAL_WAIT_BIN}, {.unset_env = {"OSTREL_LOG"}});
    ASSERT_EQ(child.read_line(10s), std::optional<std::string>("ready"));
    ASSERT_EQ(::kill(child.pid(), c.first), 0);
    ASSERT_EQ(child.read_line(10s), std::optional<std::string>("stopping"));
    // The program now blocks on stdin: this signal is handled before it can read the end.
    ASSERT_EQ(::kill(child.pid(), c.second), 0);
    child.close_stdin();
    EXPECT_EQ(child.read_line(10s), std::optional<std::string>("done"));
    EXPECT_EQ(child.wait(10s), 0);
  }
}

} // namespace
} // namespace ostrel::lib
