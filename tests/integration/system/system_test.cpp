// The whole system on loopback: the real router, the real node and the stand-in Ostrel Server.

#include "support/child_process.hpp"
#include "support/command.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

using ostrel::test::command_output;

using ostrel::test::ChildOptions;
using ostrel::test::ChildProcess;

std::vector<int> children_of(int pid) {
  std::vector<int> children;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    int child = 0;
    while (in >> child)
      children.push_back(child);
  }
  return children;
}

// Signal 0 only checks that the pid exists and may be signalled, so a zombie still counts as
// alive.
bool alive(int pid) {
  return ::kill(pid, 0) == 0;
}

// Alive and not a zombie waiting for its reaper.
bool running(int pid) {
  // The state letter sits two characters after the last ')' in /proc/<pid>/stat. rfind is used so
  // that a command name containing ')' does not mislead. A missing file gives an empty string, so
  // the function returns false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A file that cannot be opened yields no lines.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Polls (bounded) until `file` has at least `count` lines.
bool wait_lines(const std::filesystem::path& file, std::size_t count) {
  // Polls for at most 600 × 50 ms = 30 s.
  for (int i = 0; i < 600; ++i) {
    if (lines_of(file).size() >= count)
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class System : public ::testing::Test {
protected:
  // Each test uses a temporary directory named after the test process id. The router starts on
  // port 0, and its real port is taken from its listen output line.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-system-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // A free port for the example server, passed to the node through --server-url. The router
    // picks its own port.
    server_port_ = ostrel::test::unused_port();
    router_.emplace(std::vector<std::string>{ostrel::test::router_bin, "--port", "0"},
                    ChildOptions{.output_file = (dir_ / "router.log").string()});
    // wait_for's result is appended after the host as the port, so it must be just the digits
    // matched by the capture group.
    endpoint_ = "http://127.0.0.1:" + router_->wait_for("listen=127\\.0\\.0\\.1:([0-9]+)");
  }
  // The node's process handle is dropped before the router's, and only then is the directory
  // removed.
  void TearDown() override {
    node_.reset();
    router_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Extra flags are inserted before "--" so that they reach the node. Everything after "--" is the
  // command line of the Python server the node runs.
  void start_node(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {ostrel::test::node_bin,
                                     "--router-endpoint",
                                     endpoint_,
                                     "--node-id",
                                     "node-sys",
                                     "--server-url",
                                     "http://127.0.0.1:" + std::to_string(server_port_) + "/",
                                     "--health-interval-seconds",
                                     "0.5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(),
                {"--", ostrel::test::python,
                 std::string(ostrel::test::source_dir) + "/examples/ostrel_server/ostrel_server.py",
                 "--proto-dir", ostrel::test::python_proto_dir});
    node_.emplace(argv, ChildOptions{.output_file = (dir_ / "node.log").string()});
  }

  std::string health() { return command_output("curl -s " + endpoint_ + "/health"); }

  // Polls the health document until `ok` matches what it reports (bounded).
  bool wait_health(bool ok, int rounds = 300) {
    for (int i = 0; i < rounds; ++i) {
      const bool is_ok = health().find("\"status\":\"ok\"") != std::string::npos;
      if (is_ok == ok)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string node_log() {
    std::ifstream in(dir_ / "node.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  int server_port_ = 0;
  std::string endpoint_;
  std::optional<ChildProcess> router_;
  std::optional<ChildProcess> node_;
};

TEST_F(System, NodeSupervisesTheServerThatTheRouterOffers) {
  // A 3 s minimum restart delay with no jitter gives the router time to see the node unhealthy
  // before a new server appears.
  start_node({"--restart-min-delay-seconds", "3", "--restart-jitter", "0"});
  ASSERT_TRUE(wait_health(true)) << health() << node_log();

  // The same request is sent over HTTP/1.1 and over HTTP/2 with prior knowledge. Both must be
  // answered by node-sys and echo the body.
  for (const std::string flags : {"", "--http2-prior-knowledge"}) {
    const std::string answer = command_output(
        "curl -s -i " + flags + " -X POST --data 'ping body' " + endpoint_ + "/execute");
    EXPECT_NE(answer.find(" 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find("x-ostrel-node: node-sys"), std::string::npos) << answer;
    EXPECT_NE(answer.find("ping body"), std::string::npos) << answer;
  }

  // Killing the server: the router stops offering the node, the node starts a new server.
  auto servers = children_of(node_->pid());
  ASSERT_EQ(servers.size(), 1u);
  // Only the server is killed, not the node, which must notice and start a new one.
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
  EXPECT_TRUE(wait_health(false)) << health();
  ASSERT_TRUE(wait_health(true)) << health() << node_log();
  auto restarted = children_of(node_->pid());
  ASSERT_EQ(restarted.size(), 1u);
  // A different pid shows a fresh process, not the old one surviving.
  EXPECT_NE(restarted[0], servers[0]);
  EXPECT_NE(command_output("curl -s -X POST --data again " + endpoint_ + "/execute").find("again"),
            std::string::npos);

  // SIGTERM: the server and its descendants stop, the node exits 0, the router lets go.
  ASSERT_EQ(::kill(node_->pid(), SIGTERM), 0);
  EXPECT_EQ(node_->try_wait(30s), 0) << node_log();
  EXPECT_FALSE(alive(restarted[0]));
  // Once connected, the stream stays up until the stop, which is not a disconnect.
  const std::string log = node_log();
  const auto connected = log.find("connected outbound supervisor control stream node=\"node-sys\"");
  ASSERT_NE(connected, std::string::npos) << log;
  // The search starts at the connect message, so no disconnect may be logged after it.
  EXPECT_EQ(log.find("outbound supervisor control stream disconnected", connected),
            std::string::npos)
      << log;
  // After the node exits, the router must report unhealthy again.
  EXPECT_TRUE(wait_health(false)) << health();
}

TEST_F(System, FurtherStopSignalsDuringTheStopChangeNothing) {
  struct Case {
    const char* name;
    int first;
    std::vector<int> later;
  };
  // Both orders of first stop signal, each followed by further signals while the stop is under
  // way.
  const Case cases[] = {{"SIGTERM, then SIGTERM and Ctrl-C", SIGTERM, {SIGTERM, SIGINT}},
                        {"Ctrl-C, then Ctrl-C and SIGTERM", SIGINT, {SIGINT, SIGTERM}}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, where the slow-stop server records starts, signals, its
    // descendant and its exit.
    const auto folder = dir_ / ("slow-stop-" + std::to_string(++round));
    std::filesystem::create_directories(folder);
    const std::string script =
        std::string(ostrel::test::source_dir) + "/tests/integration/system/slow_stop_server.py";
    // A 300 s startup grace keeps the node waiting for the server to start. The 0.2 s termination
    // grace is far shorter than the time the server takes to stop.
    node_.emplace(std::vector<std::string>{ostrel::test::node_bin, "--router-endpoint", endpoint_,
                                           "--node-id", "node-slow", "--startup-grace-seconds",
                                           "300", "--termination-grace-seconds", "0.2", "--",
                                           ostrel::test::python, script, folder.string()},
                  ChildOptions{.output_file = (dir_ / "node.log").string()});
    // A failed check must not leave the server behind (the node is killed without a stop).
    struct Leftovers {
      int server = -1;
      int descendant = -1;
      // Runs when the case's scope ends, including the early return of a failed ASSERT. Only on
      // failure does it kill the recorded pids.
      ~Leftovers() {
        if (::testing::Test::HasFailure())
          for (const int pid : {server, descendant})
            if (pid > 0)
              ::kill(pid, SIGKILL);
      }
    } leftovers;
    // "starts" gains one line per server start. The pids read here are what the destructor above
    // kills on failure.
    ASSERT_TRUE(wait_lines(folder / "starts", 1)) << node_log();
    const int server = leftovers.server = std::stoi(lines_of(folder / "starts")[0]);
    const int descendant = leftovers.descendant = std::stoi(lines_of(folder / "descendant")[0]);

    ASSERT_EQ(::kill(node_->pid(), c.first), 0);
    // The first signal must reach the server, shown by a line in "signals", before the later
    // signals are sent.
    ASSERT_TRUE(wait_lines(folder / "signals", 1)) << node_log();
    for (const int signal : c.later)
      ASSERT_EQ(::kill(node_->pid(), signal), 0);
    // The node keeps waiting for its server, past the termination grace of restarts: it
    // neither exits nor signals it again.
    const auto early = node_->try_wait(1s);
    EXPECT_FALSE(early) << node_log();
    // Three signals went to the node, but only one SIGTERM (15) may reach the server.
    EXPECT_EQ(lines_of(folder / "signals"), std::vector<std::string>{"15"});

    // Writing "release" lets the server finish its stop by itself.
    std::ofstream(folder / "release").put('\n');
    // If the node had already exited during the early check, that status is used instead of
    // waiting again.
    EXPECT_EQ(early ? early : node_->try_wait(30s), 0) << node_log();
    EXPECT_EQ(lines_of(folder / "exited").size(), 1u) << "the server did not end by itself";
    EXPECT_EQ(lines_of(folder / "starts").size(), 1u) << "the server was started again";
    // Uses running rather than alive, since an exited but unreaped process still has a pid.
    EXPECT_FALSE(running(server));
    EXPECT_FALSE(running(descendant)) << "a descendant outlived the node";
    const std::string log = node_log();
    EXPECT_EQ(log.find("restarting Ostrel Server"), std::string::npos) << log;
    EXPECT_EQ(log.find("SIGKILL"), std::string::npos) << log;
    // Stops after the first failing case so the next case does not run on top of a broken state.
    if (::testing::Test::HasFailure())
      return;
  }
}

// A program that does not exist must make the node exit with status 1 and log an "Error: " line.
TEST_F(System, AServerThatCannotStartEndsTheNodeWithAnError) {
  std::vector<std::string> argv = {ostrel::test::node_bin,
                                   "--router-endpoint",
                                   endpoint_,
                                   "--node-id",
                                   "node-sys",
                                   "--",
                                   (dir_ / "no-such-program").string()};
  node_.emplace(argv, ChildOptions{.output_file = (dir_ / "node.log").string()});
  EXPECT_EQ(node_->try_wait(30s), 1);
  EXPECT_NE(node_log().find("Error: "), std::string::npos) << node_log();
}

} // namespace
