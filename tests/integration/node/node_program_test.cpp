// The node program as a whole against hostile surroundings: name lookups that never end, a
// node killed outright, servers that detach helpers or start more children than the node
// has descriptors.

#include "support/paths.hpp"
#include "support/ports.hpp"
#include "unit/process/test_util.hpp"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace ostrel::supervisor {
namespace {

using test::TempDir;
using test::Watched;

// The node, started through the shell so that the test can set its descriptor limit, with
// its log in a file of `dir`.
class Node {
public:
  Node(const TempDir& dir, const std::string& shell_setup, const std::vector<std::string>& env,
       const std::vector<std::string>& args)
      : log_(dir.file("node-" + std::to_string(++count_) + ".log")) {
    // The word "sh" becomes $0 of the script, so "$@" is the env assignments, the node binary and
    // its arguments. The setup runs first in the same shell, and exec replaces that shell, so a
    // ulimit set in the setup applies to the node itself.
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     shell_setup + "; exec env \"$@\" > \"$LOG\" 2>&1", "sh"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(test::node_bin);
    argv.insert(argv.end(), args.begin(), args.end());
    ::setenv("LOG", log_.c_str(), 1);
    // execv needs mutable char pointers into argv's strings and a final nullptr. argv outlives the
    // fork, so the pointers stay valid in the child.
    std::vector<char*> pointers;
    for (auto& word : argv)
      pointers.push_back(word.data());
    pointers.push_back(nullptr);
    pid_ = ::fork();
    // When execv fails, the child leaves through _exit(127) rather than running on into the test's
    // code. A failed fork leaves pid_ at -1, which the destructor skips.
    if (pid_ == 0) {
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
  }
  // A node that wait has already reaped has pid_ set to -1. Any other node is killed and reaped
  // here, so no test leaves one running.
  ~Node() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }

  // The exit status; -1 when the node did not end within `limit` (it is killed then).
  int wait(std::chrono::milliseconds limit) {
    int status = 0;
    // The status is polled with WNOHANG until the limit. On timeout pid_ stays set, so the
    // destructor kills and reaps the node.
    const bool ended =
        test::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended)
      return -1;
    pid_ = -1;
    // Death by a signal maps to 128 plus its number. For example, SIGKILL (9) gives 137, the value
    // the killed-node test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<std::string> lines(const std::string& message) const {
    std::vector<std::string> found;
    // The whole log is reread on every call, and a missing log reads as empty. A line matches when
    // it contains `message` anywhere.
    std::istringstream in(test::read_file(log_).value_or(""));
    for (std::string line; std::getline(in, line);)
      if (line.find(message) != std::string::npos)
        found.push_back(line);
    return found;
  }
  bool wait_lines(const std::string& message, std::size_t count) const {
    return test::eventually([&] { return lines(message).size() >= count; }, 30s);
  }
  std::string log() const { return test::read_file(log_).value_or(""); }

private:
  // One counter serves the whole test binary, so nodes sharing a directory get distinct logs:
  // node-1.log, node-2.log, and so on.
  static inline int count_ = 0;
  std::string log_;
  int pid_ = -1;
};

std::vector<std::string> node_args(const std::string& server_url,
                                   const std::vector<std::string>& command) {
  // Both restart delays are 0.1 s, so a restarted server comes back quickly. "--" ends the node's
  // options, and everything after it is the server's command line.
  std::vector<std::string> args = {"--router-endpoint",
                                   "http://127.0.0.1:1",
                                   "--node-id",
                                   "node-p",
                                   "--server-url",
                                   server_url,
                                   "--restart-min-delay-seconds",
                                   "0.1",
                                   "--restart-max-delay-seconds",
                                   "0.1",
                                   "--"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

std::vector<std::uint32_t> pids_in(const std::string& path) {
  std::vector<std::uint32_t> pids;
  std::istringstream in(test::read_file(path).value_or(""));
  // Reading stops at the first token that is not a number, and a missing file yields an empty
  // list.
  for (std::uint32_t pid; in >> pid;)
    pids.push_back(pid);
  return pids;
}

// Exited children of `pid` that nobody has reaped yet.
std::size_t zombie_children(int pid) {
  std::size_t zombies = 0;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  // Every thread of the process has its own children list, so all of them are read. If the process
  // is gone, the error_code ends the loop quietly and the count is zero.
  for (const auto& thread : std::filesystem::directory_iterator(task, error)) {
    for (const auto child : pids_in(thread.path().string() + "/children")) {
      const auto stat = test::read_file("/proc/" + std::to_string(child) + "/stat");
      // The state letter comes two characters after the last ") ". Searching from the end skips a
      // command name that itself contains ") ".
      const auto close = stat ? stat->rfind(") ") : std::string::npos;
      if (close != std::string::npos && stat->at(close + 2) == 'Z')
        ++zombies;
    }
  }
  return zombies;
}

// The node is pointed at slow.invalid for its router, server and health probe, with the lookup
// shim preloaded. The test requires two health failures and two control-stream disconnects, each
// reporting its own timeout. It also requires that SIGTERM still ends the node with status 0 while
// the lookups remain stuck.
TEST(NodeProgram, LookupsThatNeverEndHoldUpNeitherProbesNorTheControlStreamNorTheStop) {
  TempDir dir;
  // Existing sanitizer options are kept, and the link-order check is appended. When ASAN_OPTIONS
  // is unset, the value starts with a bare ':'.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Node node(
      dir, "true",
      {"OSTREL_TEST_SLOW_HOST=slow.invalid", std::string("LD_PRELOAD=") + OSTREL_SLOW_LOOKUP_LIB,
       // The shim comes before the sanitizer's runtime in the list of libraries.
       std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"},
      {"--router-endpoint", "http://slow.invalid:9", "--node-id", "node-p", "--server-url",
       "http://slow.invalid:1/", "--health-interval-seconds", "0.2", "--health-timeout-seconds",
       "0.2", "--control-connect-timeout-seconds", "0.2", "--control-reconnect-min-delay-seconds",
       "0.1", "--control-reconnect-max-delay-seconds", "0.1", "--", "/bin/sleep", "60"});
  ASSERT_TRUE(node.wait_lines("health check failed during startup grace period", 2)) << node.log();
  for (const auto& line : node.lines("health check failed during startup grace period"))
    EXPECT_NE(line.find("error=local server health check timed out"), std::string::npos) << line;
  ASSERT_TRUE(node.wait_lines("outbound supervisor control stream disconnected", 2)) << node.log();
  for (const auto& line : node.lines("outbound supervisor control stream disconnected"))
    EXPECT_NE(line.find("error=connection timed out"), std::string::npos) << line;
  // Both lookups are still running, and will never end.
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(30s), 0) << node.log();
}

TEST(NodeProgram, AServerDiesWithItsKilledNodeAndTheNextNodeStartsItsOwn) {
  TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/";
  const auto args = node_args(
      url, {test::python, std::string(test::source_dir) + "/tests/support/health_server.py",
            dir.path().string()});
  const auto starts = [&] { return pids_in(dir.file("starts")); };
  std::unique_ptr<Watched> first;
  {
    Node node(dir, "true", {}, args);
    // The health server appends its pid to "starts" once per start, so the number of entries
    // counts server starts.
    ASSERT_TRUE(test::eventually([&] { return starts().size() == 1; }, 30s)) << node.log();
    first = std::make_unique<Watched>(starts()[0]);
    ASSERT_TRUE(first->opened());
    node.signal(SIGKILL);
    // The node was killed outright, so wait reports 128 + SIGKILL rather than an exit code.
    EXPECT_EQ(node.wait(10s), 128 + SIGKILL);
  }
  const bool died = test::eventually([&] { return first->dead(starts()[0]); }, 10s);
  // The server is killed before the assertion, so a failing ASSERT cannot leave it running.
  first->kill(); // whatever happened, nothing is left behind
  ASSERT_TRUE(died);

  // The next node gets the same arguments, including the same server URL and port. It must start a
  // second server, reaching two entries in "starts", without reporting the server stopping.
  Node next(dir, "true", {}, args);
  ASSERT_TRUE(next.wait_lines("started Ostrel Server child", 1)) << next.log();
  EXPECT_TRUE(test::eventually([&] { return starts().size() == 2; }, 30s)) << next.log();
  EXPECT_TRUE(next.lines("Ostrel Server child stopped").empty()) << next.log();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(30s), 0) << next.log();
}

TEST(NodeProgram, DetachedHelpersOfTheServerAreReapedAsTheyExit) {
  TempDir dir;
  // Each `(true &)` leaves a background process whose subshell has already exited. The pid is
  // written to "ready" only after the loop, so the zombie check below starts once all 30 have been
  // launched.
  Node node(dir, "true", {},
            node_args("http://127.0.0.1:1/",
                      {"/bin/sh", "-c",
                       "for i in $(seq 30); do (true &); done; echo $$ > \"$0/ready\"; "
                       "exec sleep 60",
                       dir.path().string()}));
  ASSERT_TRUE(test::eventually([&] { return !pids_in(dir.file("ready")).empty(); }, 30s));
  EXPECT_TRUE(test::eventually([&] { return zombie_children(node.pid()) == 0; }, 10s))
      << zombie_children(node.pid()) << " zombies";
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(30s), 0) << node.log();
}

TEST(NodeProgram, ATreeLargerThanTheDescriptorLimitIsStoppedWhole) {
  TempDir dir;
  // The node inherits a limit of 64 descriptors while its server starts 100 sleeping children.
  // After SIGTERM the node must still exit 0, and every child must die.
  Node node(dir, "ulimit -n 64", {},
            node_args("http://127.0.0.1:1/",
                      {"/bin/sh", "-c",
                       "for i in $(seq 100); do sleep 600 & echo $! >> \"$0/kids\"; done; "
                       "echo $$ > \"$0/ready\"; wait",
                       dir.path().string()}));
  ASSERT_TRUE(test::eventually([&] { return !pids_in(dir.file("ready")).empty(); }, 30s))
      << node.log();
  const auto kids = pids_in(dir.file("kids"));
  ASSERT_EQ(kids.size(), 100u);
  std::vector<std::unique_ptr<Watched>> watched;
  // Every child is watched before the signal, so its death can be judged by pid afterwards.
  for (const auto kid : kids)
    watched.push_back(std::make_unique<Watched>(kid));
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(30s), 0) << node.log();
  const auto alive = [&] {
    std::size_t count = 0;
    for (std::size_t i = 0; i < kids.size(); ++i)
      count += watched[i]->dead(kids[i]) ? 0 : 1;
    return count;
  };
  (void)test::eventually([&] { return alive() == 0; }, 10s);
  EXPECT_EQ(alive(), 0u);
  for (const auto& kid : watched)
    kid->kill();
}

TEST(NodeProgram, TheNodeRaisesItsDescriptorLimitButTheServerGetsTheOneItWasGiven) {
  TempDir dir;
  // Only the soft limit is lowered to 200. The server's shell records its own soft limit, writing
  // to a temporary file and then renaming it, so the reader never sees a partial file.
  Node node(dir, "ulimit -Sn 200", {},
            node_args("http://127.0.0.1:1/", {"/bin/sh", "-c",
                                              "ulimit -Sn > \"$0/limit.tmp\"; mv \"$0/limit.tmp\" "
                                              "\"$0/limit\"; exec sleep 60",
                                              dir.path().string()}));
  ASSERT_TRUE(
      test::eventually([&] { return test::read_file(dir.file("limit")).has_value(); }, 30s));
  EXPECT_EQ(test::read_file(dir.file("limit")), "200\n");
  const auto limits = test::read_file("/proc/" + std::to_string(node.pid()) + "/limits");
  ASSERT_TRUE(limits);
  std::istringstream in(*limits);
  std::string soft, hard;
  for (std::string line; std::getline(in, line);) {
    // The line starts with "Max open files", which is 14 characters. The next two fields are the
    // soft and hard limits, either of which may read "unlimited".
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      fields >> soft >> hard;
    }
  }
  // The node has raised its soft limit to its hard limit, while its server still received the 200
  // it was started with.
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "200");
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(30s), 0) << node.log();
}

} // namespace
} // namespace ostrel::supervisor
