// The lifecycle task against real child processes: small shell and Python servers that the
// tests control through files in a scratch directory.

#include "lib/log.hpp"
#include "process/process_tree.hpp"
#include "supervisor/server_lifecycle.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "unit/process/test_util.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace ostrel::supervisor {
namespace {

using test::TempDir;
using test::Watched;

class Lifecycle : public ::testing::Test {
protected:
  void SetUp() override {
    process::adopt_server_descendants();
    port_ = test::unused_port();
    config_.health_interval = {0, 100'000'000};
    // Durations are {seconds, nanoseconds} pairs, so this is a 0.1 s health interval; a zero
    // grace, a fixed 10 ms restart delay (minimum equals maximum) and no jitter keep the default
    // run fast and its delays exact, and each test overwrites what it checks before calling start.
    config_.startup_grace = {};
    config_.restart_min_delay = {0, 10'000'000};
    config_.restart_max_delay = {0, 10'000'000};
    config_.restart_jitter = 0;
    // Two seconds are allowed after SIGTERM; tests that exercise escalation shorten this to 0.3 s.
    config_.termination_grace = {2, 0};
  }

  // The order matters: stop ends the task through the shutdown flag, ioc_.stop then makes both
  // run() calls return, and only after that can the threads be joined before the members they use
  // are destroyed.
  void TearDown() override {
    stop();
    ioc_.stop();
    for (auto& thread : threads_)
      thread.join();
  }

  // The child learns its address from OSTREL_SERVER_HOST and OSTREL_SERVER_PORT, and the state is
  // built with a URL on the same port, so health probes reach whatever server the child runs;
  // done_ becomes ready when the coroutine returns or throws.
  void start(std::vector<std::string> command) {
    state_.emplace(SupervisorState::create(
        "node-1",
        boost::urls::url(*boost::urls::parse_uri("http://127.0.0.1:" + std::to_string(port_))),
        lib::Duration{0, 500'000'000}));
    process::Environment env{{"OSTREL_SERVER_HOST", "127.0.0.1"},
                             {"OSTREL_SERVER_PORT", std::to_string(port_)}};
    done_ = boost::asio::co_spawn(
        ioc_, run_server_lifecycle(*state_, config_, std::move(command), std::move(env), receiver_),
        boost::asio::use_future);
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { ioc_.run(); });
  }

  static std::string health_server() {
    return std::string(test::source_dir) + "/tests/support/health_server.py";
  }

  // The health server takes the scratch directory as its first argument, so tests steer it through
  // files there such as "fail" and read back "starts"; extra options like "ignore-term" or
  // "exit-after=1.5" follow it.
  std::vector<std::string> python_server(std::vector<std::string> options = {}) {
    std::vector<std::string> command{test::python, health_server(), dir_.path().string()};
    command.insert(command.end(), options.begin(), options.end());
    return command;
  }

  // Sets the shutdown flag and waits for the task; rethrows its error.
  void stop() {
    // done_ is invalid when start was never called or stop already ran, so the TearDown call after
    // an explicit stop does nothing.
    if (!done_.valid())
      return;
    sender_.send(true);
    // The 60 s bound turns a task that never ends into a test failure instead of a hung test run.
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Moving the future out leaves done_ invalid before get() can throw, so a rethrown error is
    // reported once and TearDown does not wait again.
    auto done = std::move(done_);
    done.get();
  }

  // The message must follow the supervisor's log prefix directly, so text that only appears later
  // in a line, such as inside a reason field, does not match.
  std::vector<std::string> lines(const std::string& message) const {
    std::vector<std::string> found;
    for (const auto& line : capture_.lines())
      if (line.find("ostrel::supervisor: " + message) != std::string::npos)
        found.push_back(line);
    return found;
  }
  bool wait_lines(const std::string& message, std::size_t count,
                  std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return test::eventually([&] { return lines(message).size() >= count; }, limit);
  }
  // Reads whitespace-separated pids that child scripts append to the "starts" file; a missing file
  // reads as empty and yields no pids.
  std::vector<std::uint32_t> starts() const {
    std::vector<std::uint32_t> pids;
    std::istringstream in(test::read_file(dir_.file("starts")).value_or(""));
    for (std::uint32_t pid; in >> pid;)
      pids.push_back(pid);
    return pids;
  }

  log::Capture capture_;
  TempDir dir_;
  boost::asio::io_context ioc_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  ServerLifecycleConfig config_;
  std::optional<SupervisorState> state_;
  // The watch starts at false and the task treats a sent true as shutdown; it is declared before
  // the two references so they bind to an initialized pair.
  std::pair<lib::WatchSender<bool>, lib::WatchReceiver<bool>> flag_ = lib::make_watch(false);
  lib::WatchSender<bool>& sender_ = flag_.first;
  lib::WatchReceiver<bool>& receiver_ = flag_.second;
  std::future<void> done_;
};

// With a 1 s minimum and a 30 s maximum the pauses double 1, 2, 4, 8 s; the long grace keeps
// health probes against this script, which serves nothing, from adding restarts of their own.
TEST_F(Lifecycle, AQuickExitRestartsAfterDoublingDelays) {
  config_.restart_min_delay = {1, 0};
  config_.restart_max_delay = {30, 0};
  config_.startup_grace = {30, 0};
  start({"/bin/sh", "-c", "echo started >> \"$0/starts\"; exit 3", dir_.path().string()});
  // Four backoff lines mean four exits and four starts; the fifth start would come only after the
  // 8 s pause, which stop interrupts.
  ASSERT_TRUE(wait_lines("restarting Ostrel Server after backoff", 4));
  const auto restarts = lines("restarting Ostrel Server after backoff");
  const char* delays[] = {"delay_seconds=1", "delay_seconds=2", "delay_seconds=4",
                          "delay_seconds=8"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(restarts[i].find(R"(reason="child exited with exit status: 3")"), std::string::npos)
        << restarts[i];
    EXPECT_NE(restarts[i].find(delays[i]), std::string::npos) << restarts[i];
  }
  // The flag ends the 8 s pause at once; the record keeps the restart reason.
  stop();
  // Exactly four lines prove that no fifth start slipped in during the interrupted pause.
  EXPECT_EQ(test::read_file(dir_.file("starts")), "started\nstarted\nstarted\nstarted\n");
  EXPECT_EQ(state_->read_status().status.last_error, "child exited with exit status: 3");
  // Each child had already exited when shutdown came, so there was nothing to signal; each of the
  // four exits logged its own stop line.
  EXPECT_TRUE(lines("stopping Ostrel Server child").empty());
  EXPECT_EQ(lines("Ostrel Server child stopped").size(), 4u);
}

TEST_F(Lifecycle, AServerKilledFromOutsideIsRestartedWithItsSignalAndStartsClean) {
  config_.startup_grace = {30, 0};
  boost::asio::ip::tcp::acceptor node_socket(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // $$ is the shell's pid and exec keeps it for sleep, so the recorded pid is the very process the
  // task started and logs.
  start({"/bin/sh", "-c", "echo $$ >> \"$0/starts\"; exec sleep 60", dir_.path().string()});
  ASSERT_TRUE(test::eventually([&] { return starts().size() == 1; }));
  const std::uint32_t pid = starts()[0];
  ASSERT_TRUE(wait_lines("started Ostrel Server child", 1));
  EXPECT_NE(lines("started Ostrel Server child")[0].find("pid=" + std::to_string(pid)),
            std::string::npos);

  // Polls until the child holds exactly descriptors 0, 1 and 2, then checks once more so that any
  // extra inherited descriptor shows up in the failure message.
  std::set<std::string> fds;
  test::eventually([&] {
    fds.clear();
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      fds.insert(entry.path().filename().string());
    return fds == std::set<std::string>{"0", "1", "2"};
  });
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(wait_lines("Ostrel Server child stopped", 1));
  EXPECT_NE(
      lines("Ostrel Server child stopped")[0].find(
          "pid=" + std::to_string(pid) + R"X( reason="child exited with signal: 9 (SIGKILL)")X"),
      std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return starts().size() == 2; }));
  stop();
  // The restart reason is replaced once shutdown begins, so after stop the record holds the
  // shutdown message.
  EXPECT_EQ(state_->read_status().status.last_error, "Supervisor is shutting down");
}

TEST_F(Lifecycle, FailedProbesAfterTheGraceRestartAtTheThreshold) {
  // The grace covers the interpreter's start; the server fails on demand once it answers.
  config_.startup_grace = {3, 0};
  start(python_server());
  ASSERT_TRUE(test::eventually([&] { return state_->read_status().status.server_healthy; }));
  std::ofstream(dir_.file("fail")) << "";
  ASSERT_TRUE(wait_lines("restarting Ostrel Server after backoff", 1));
  // The file is removed only after the restart is logged, so the next server starts answering
  // well.
  std::filesystem::remove(dir_.file("fail"));

  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/internal/worker-status";
  const std::string error = "error=health request to " + url + " failed with HTTP status 503";
  // Some 503 answers fall inside the 3 s grace; they are logged under their own message and not
  // counted toward the threshold.
  const auto graced = lines("health check failed during startup grace period");
  ASSERT_FALSE(graced.empty());
  EXPECT_NE(graced.back().find(error), std::string::npos) << graced.back();
  // The counted failures run 1, 2, 3 against a threshold of 3, which the fixture leaves at its
  // default; the third one triggers the restart.
  const auto counted = lines("Ostrel Server health check failed");
  ASSERT_GE(counted.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(counted[i].find("failures=" + std::to_string(i + 1) + " threshold=3 " + error),
              std::string::npos)
        << counted[i];
  const auto restart = lines("restarting Ostrel Server after backoff")[0];
  EXPECT_NE(restart.find(R"(reason="health failed 3 consecutive times: health request to )" + url +
                         " failed with HTTP status 503\""),
            std::string::npos)
      << restart;
  // The second server answers well: the record turns healthy with its instance.
  ASSERT_TRUE(test::eventually([&] {
    const auto record = state_->read_status();
    return record.status.server_healthy && starts().size() == 2 &&
           record.status.server_instance_id == std::to_string(starts()[1]);
  }));
  stop();
}

// A threshold of 1 restarts on the first failure after the grace, and a 0.3 s termination grace
// makes that restart escalate to SIGKILL quickly, because this server ignores SIGTERM.
TEST_F(Lifecycle, IgnoringSigtermIsKilledAfterTheGraceButWaitedForAtShutdown) {
  config_.startup_grace = {3, 0};
  config_.termination_grace = {0, 300'000'000};
  config_.failure_threshold = 1;
  start(python_server({"ignore-term"}));
  ASSERT_TRUE(test::eventually([&] { return state_->read_status().status.server_healthy; }));
  const std::uint32_t first = starts()[0];
  std::ofstream(dir_.file("fail")) << "";
  ASSERT_TRUE(wait_lines("child did not stop after SIGTERM; sending SIGKILL", 1));
  std::filesystem::remove(dir_.file("fail"));
  EXPECT_NE(lines("child did not stop after SIGTERM; sending SIGKILL")[0].find(
                "pid=" + std::to_string(first)),
            std::string::npos);
  ASSERT_TRUE(wait_lines("restarting Ostrel Server after backoff", 1));
  // The record's instance id is the decimal pid of the running child, so matching the second pid
  // shows the record moved to the new server.
  ASSERT_TRUE(test::eventually([&] {
    return starts().size() == 2 &&
           state_->read_status().status.server_instance_id == std::to_string(starts()[1]);
  }));

  const std::uint32_t second = starts()[1];
  Watched watched(second);
  sender_.send(true);
  ASSERT_TRUE(wait_lines("stopping Ostrel Server child", 1));
  ASSERT_TRUE(test::eventually(
      [&] { return state_->read_status().status.last_error == "Supervisor is shutting down"; }));
  // No SIGKILL at shutdown: the task keeps waiting while the server ignores SIGTERM.
  EXPECT_EQ(done_.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  EXPECT_FALSE(watched.dead(second));
  EXPECT_EQ(lines("child did not stop after SIGTERM; sending SIGKILL").size(), 1u);
  // Only the test's own kill lets the child die, after which stop can collect the task's result.
  watched.kill();
  stop();
  EXPECT_TRUE(watched.gone());
}

TEST_F(Lifecycle, DescendantsThatIgnoreSigtermAreClearedBeforeTheNextStartAndAtShutdown) {
  config_.startup_grace = {30, 0};
  // Every start leaves a background grandchild that ignores SIGTERM; the first server exits
  // once the test holds that grandchild, the second keeps running.
  const std::string script = R"(
sh -c 'trap "" TERM; echo $$ >> "$0/grandchildren"; exec sleep 60' "$0" &
echo $$ >> "$0/starts"
if [ -e "$0/second" ]; then exec sleep 60; fi
touch "$0/second"
while [ ! -e "$0/watched" ]; do sleep 0.01; done
exit 0
)";
  // Each start appends its pid to "starts" and its grandchild's pid to "grandchildren"; the
  // "second" marker makes later starts sleep, and the first start exits with status 0 only once
  // the "watched" file exists.
  start({"/bin/sh", "-c", script, dir_.path().string()});
  const auto grandchildren = [&] {
    std::vector<std::uint32_t> pids;
    std::istringstream in(test::read_file(dir_.file("grandchildren")).value_or(""));
    for (std::uint32_t pid; in >> pid;)
      pids.push_back(pid);
    return pids;
  };
  ASSERT_TRUE(test::eventually([&] { return grandchildren().size() == 1; }));
  Watched first(grandchildren()[0]);
  ASSERT_TRUE(first.opened());
  // Creating "watched" releases the first server only after the test holds its grandchild, so the
  // check that follows cannot miss it.
  std::ofstream(dir_.file("watched")).put('\n');
  ASSERT_TRUE(wait_lines("Ostrel Server child stopped", 1));
  // Reaped (not merely dead) before the stop was even logged, so before the next start.
  EXPECT_TRUE(first.gone());

  ASSERT_TRUE(
      test::eventually([&] { return grandchildren().size() == 2 && starts().size() == 2; }));
  Watched second(grandchildren()[1]);
  Watched server(starts()[1]);
  // At shutdown both the running server and its grandchild that ignores SIGTERM are gone, not only
  // the direct child.
  stop();
  EXPECT_TRUE(second.gone());
  EXPECT_TRUE(server.gone());
}

// Starts 1 and 2 exit and back off 0.05 then 0.1 s; start 3 runs 1.5 s, longer than the 0.3 s
// stable_reset, so its exit restarts at the 0.05 s minimum again rather than 0.2 s.
TEST_F(Lifecycle, TheRestartDelayStartsOverAfterAStablePeriod) {
  config_.restart_min_delay = {0, 50'000'000};
  config_.restart_max_delay = {10, 0};
  config_.stable_reset = {0, 300'000'000};
  // Long enough for a slow interpreter start on a loaded machine: only exits restart here.
  config_.startup_grace = {20, 0};
  // Starts 1 and 2 exit at once; start 3 stays healthy for a while, then exits.
  const std::string script = std::string(R"(
n=$(cat "$0/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$0/count"
if [ $n -le 2 ]; then exit 4; fi
if [ $n -eq 3 ]; then exec ")") +
                             test::python + "\" \"" + health_server() +
                             "\" \"$0\" exit-after=1.5; fi\nexec sleep 60\n";
  start({"/bin/sh", "-c", script, dir_.path().string()});
  ASSERT_TRUE(wait_lines("restarting Ostrel Server after backoff", 3));
  const auto restarts = lines("restarting Ostrel Server after backoff");
  EXPECT_NE(restarts[0].find("delay_seconds=0.05"), std::string::npos) << restarts[0];
  EXPECT_NE(restarts[1].find("delay_seconds=0.1"), std::string::npos) << restarts[1];
  EXPECT_NE(restarts[2].find(R"(reason="child exited with exit status: 0")"), std::string::npos);
  EXPECT_NE(restarts[2].find("delay_seconds=0.05"), std::string::npos) << restarts[2];
  stop();
}

// When the executable does not exist, the task itself fails with a system_error carrying the
// system's message, no start is logged, and the record keeps its initial "starting" error.
TEST_F(Lifecycle, ACommandThatCannotRunEndsTheTaskWithTheSystemsError) {
  start({dir_.file("no-such-server")});
  ASSERT_EQ(done_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto done = std::move(done_);
  try {
    done.get();
    ADD_FAILURE() << "the task succeeded";
  } catch (const std::system_error& error) {
    EXPECT_STREQ(error.what(), "No such file or directory");
  }
  EXPECT_TRUE(lines("started Ostrel Server child").empty());
  EXPECT_EQ(state_->read_status().status.last_error, "Ostrel Server is starting");
}

} // namespace
} // namespace ostrel::supervisor
