// The real ostrel_router binary's command line: exit statuses, where its messages go, and
// the listening event with the port the system chose.

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ostrel::test::read_file;

// What one run reports: the exit status, everything written to both output files, and the thread
// count and stop time, which are measured only when `stop_on` is used.
struct Outcome {
  int status = -1; // -1: did not exit in time
  std::string out;
  std::string err;
  // Stays 0 when `stop_on` is unset or its text never appeared.
  std::size_t threads = 0;                         // when `stop_on` appeared
  // Stays zero when the router exited without being signalled.
  std::chrono::steady_clock::duration stop_time{}; // from the SIGTERM to the exit
};

// Runs the router with `args` and `env` added to the environment. With `stop_on` set, waits
// for that text on standard output and then sends SIGTERM. With `cpu` set, the router may
// run on that processor only.
Outcome run_router(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::optional<std::string> stop_on = std::nullopt,
                   std::optional<int> cpu = std::nullopt) {
  // Combined with the process id, this gives each call its own directory, whether calls come from
  // the same test process or from parallel ones.
  static int counter = 0;
  const fs::path dir = fs::temp_directory_path() /
                       ("router-cli-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  const fs::path out = dir / "out", err = dir / "err";
  std::vector<std::string> argv{ostrel::test::router_bin};
  argv.insert(argv.end(), args.begin(), args.end());
  // The token variable is removed from the environment the router inherits, so a token set where
  // the tests run cannot change any outcome; a row that needs it passes it through `env`.
  ostrel::test::ChildProcess router(argv, {.env = env,
                                           .unset_env = {"OSTREL_NODE_TOKEN"},
                                           .output_file = out.string(),
                                           .error_file = err.string(),
                                           .cpu = cpu});
  Outcome outcome;
  bool signalled = false;
  std::chrono::steady_clock::time_point signalled_at;
  // The child is polled every 20 ms for at most 30 seconds, so a router that hangs fails the test
  // rather than stalling the suite.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The exit check comes before the search for `stop_on`, so a router that has already exited is
    // never signalled.
    if (auto status = router.try_wait(0ms)) {
      outcome.status = *status;
      if (signalled)
        outcome.stop_time = std::chrono::steady_clock::now() - signalled_at;
      break;
    }
    // The whole output file is read again on each pass, since the text may arrive in pieces. The
    // `signalled` flag makes sure SIGTERM is sent once.
    if (stop_on && !signalled && read_file(out).find(*stop_on) != std::string::npos) {
      // Each entry under /proc/<pid>/task is one thread. They are counted before SIGTERM, so
      // shutdown cannot change the count.
      const fs::path tasks = fs::path("/proc") / std::to_string(router.pid()) / "task";
      outcome.threads = static_cast<std::size_t>(
          std::distance(fs::directory_iterator(tasks), fs::directory_iterator{}));
      router.signal(SIGTERM);
      signalled = true;
      signalled_at = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  // A status still at -1 means the deadline passed; it is returned as is, so the caller's status
  // check fails.
  if (outcome.status == -1)
    router.wait(0ms);
  // Both files are read before the directory is removed, because the output lives only there.
  outcome.out = read_file(out);
  outcome.err = read_file(err);
  fs::remove_all(dir);
  return outcome;
}

TEST(RouterCommandLine, ExitStatusesAndMessages) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char* err; // expected on standard error
  };
  // Errors in command-line syntax exit with 2 and print the usage text. Invalid values that parse
  // exit with 1 and print a single "Error:" line.
  const char* usage = "Usage: ostrel_router [OPTIONS]";
  const std::vector<Row> rows = {
      {{"--port", "65536"}, {}, 2, usage},
      {{"--port", "80", "--port", "81"}, {}, 2, usage},
      {{"--no-such-option"}, {}, 2, usage},
      {{"--max-request-bytes", "1.5"}, {}, 2, usage},
      {{"positional"}, {}, 2, usage},
      {{"--host", "::1", "--port", "0"}, {}, 1, "Error: invalid socket address syntax\n"},
      {{"--host", "localhost", "--port", "0"}, {}, 1, "Error: invalid socket address syntax\n"},
      {{"--port", "0", "--status-check-interval-seconds", "0"},
       {},
       1,
       "Error: status check interval must be positive\n"},
      {{"--port", "0", "--max-status-age-seconds=-1"},
       {},
       1,
       "Error: maximum status age must be positive\n"},
      {{"--port", "0", "--queue-wait-timeout-seconds=-1"},
       {},
       1,
       "Error: queue wait timeout must be non-negative\n"},
      {{"--port", "0", "--node-retention-seconds", "5"},
       {},
       1,
       "Error: node retention must exceed maximum status age\n"},
      {{"--port", "0", "--max-request-bytes", "0"},
       {},
       1,
       "Error: max request bytes must be positive\n"},
      {{"--port", "0", "--unhealthy-threshold", "0"},
       {},
       1,
       "Error: health thresholds must be positive\n"},
      {{"--port", "0", "--node-token", ""}, {}, 1, "Error: node token cannot be empty\n"},
      {{"--port", "0", "--node-token="}, {}, 1, "Error: node token cannot be empty\n"},
      {{"--port", "0"}, {"OSTREL_NODE_TOKEN="}, 1, "Error: node token cannot be empty\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const Outcome outcome = run_router(row.args, row.env);
    EXPECT_EQ(outcome.status, row.status) << outcome.err;
    // A status-2 row only needs the usage text somewhere on standard error. A status-1 row must
    // end with its exact message, though earlier output is allowed.
    if (row.status == 2) {
      EXPECT_NE(outcome.err.find(row.err), std::string::npos) << outcome.err;
    } else {
      EXPECT_TRUE(outcome.err.ends_with(row.err)) << outcome.err;
    }
    // No failing row may get as far as the listening event.
    EXPECT_EQ(outcome.out.find("Ostrel router listening"), std::string::npos) << outcome.out;
  }
}

TEST(RouterCommandLine, HelpGoesToStandardOutput) {
  // A token is set in the environment so the test can check that help never reveals its value.
  const Outcome outcome = run_router({"--help"}, {"OSTREL_NODE_TOKEN=hidden-token-value"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.err.empty()) << outcome.err;
  EXPECT_NE(outcome.out.find("HTTP and outbound-node gRPC router for a Ostrel cohort"),
            std::string::npos);
  // Each option shows its default value, which is how the help text documents what an omitted
  // option means.
  for (const char* shown : {"--host HOST=127.0.0.1", "--port PORT=9000",
                            "--max-request-bytes MAX_REQUEST_BYTES=268435456",
                            "--queue-wait-timeout-seconds QUEUE_WAIT_TIMEOUT_SECONDS=1800"})
    EXPECT_NE(outcome.out.find(shown), std::string::npos) << shown << "\n" << outcome.out;
  EXPECT_EQ(outcome.out.find("hidden-token-value"), std::string::npos);
}

TEST(RouterCommandLine, PortZeroShowsTheChosenPortAndStopsOnSigterm) {
  struct Row {
    std::vector<std::string> args;
    const char* listen; // pattern of the listen field
  };
  // A bare "::1" was rejected in the table above, but the bracketed form binds, and the listen
  // field shows the address in brackets.
  const std::vector<Row> rows = {
      {{"--port", "0"}, R"(listen=127\.0\.0\.1:([0-9]+))"},
      {{"--host", "[::1]", "--port", "0", "--node-token", "t"}, R"(listen=\[::1\]:([0-9]+))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const Outcome outcome = run_router(row.args, {}, "Ostrel router listening");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // With nothing open there is nothing to drain (a bound against a hang, not a measure).
    EXPECT_LT(outcome.stop_time, 2s);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(outcome.out, m, std::regex(row.listen))) << outcome.out;
    // With port 0 the system picks the port, so the event must report that real port, never 0.
    EXPECT_NE(std::stoi(m[1]), 0);
  }
}

// The runtime has one worker per processor it may run on, not one per processor of the
// machine.
TEST(RouterCommandLine, WorkersFollowTheAffinityMask) {
  // The processor is chosen from the test's own affinity mask, so the router is allowed onto it.
  // For example, a mask of {2, 3} gives `first` = 2.
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &own))
    ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  const Outcome outcome = run_router({"--port", "0"}, {}, "Ostrel router listening", first);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
#if defined(__SANITIZE_THREAD__)
  const std::size_t sanitizer_threads = 1; // the sanitizer's background thread
#else
  const std::size_t sanitizer_threads = 0;
#endif
  // Only one processor is allowed, so the expected count is the main thread plus one worker.
  EXPECT_EQ(outcome.threads, 2u + sanitizer_threads) << "the main thread and one worker";
}

TEST(RouterCommandLine, AddressInUseIsAStartUpError) {
  // The port is taken by binding to port 0, so the system picks a free one. The socket keeps
  // listening until the router has exited.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t length = sizeof address;
  // `sin_port` is still zero from the value-initialisation until this call reads back the port the
  // system chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const Outcome outcome = run_router({"--port", std::to_string(ntohs(address.sin_port))}, {});
  // The socket is closed only after `run_router` returns, so the port stays in use for the whole
  // of the router's start-up.
  close(fd);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
  EXPECT_NE(outcome.err.find("Address already in use"), std::string::npos) << outcome.err;
}

} // namespace
