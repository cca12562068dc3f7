/*
 * Starts a script as the server through ChildProcess and checks ProcessTree, which finds the
 * processes below the server and signals them. It is checked alone, with adopt_server_descendants,
 * which makes this process a child subreaper, and with reap_server_descendants, which kills and
 * reaps what remains. Scripts write the ids of their own children into the fixture's temp dir, and
 * Watched follows each such process to tell when it has died or been reaped. The subreaper flag
 * belongs to the whole process, so SetUp clears it before each fixture test.
 */
#include "process/child_process.hpp"
#include "process/process_tree.hpp"
#include "test_util.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>

namespace ostrel::process {
namespace {

using test::TempDir;
using test::Watched;

class ProcessTreeTest : public ::testing::Test {
protected:
  // Without this, a flag set by an earlier test would put every later test in subreaper mode.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0); }

  ChildProcess spawn(const std::string& script) {
    // The temp dir is the script's first argument, where it writes its id files.
    return ChildProcess::spawn(ioc_.get_executor(), {dir_.script("server", script), dir_.file("")},
                               {});
  }

  // Same pattern as run_to_end: drive the context for up to 20 seconds, restart it, and fail if
  // the work has not finished.
  template <class T> T run(boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(ioc_, std::move(work), boost::asio::use_future);
    ioc_.run_for(std::chrono::seconds(20));
    ioc_.restart();
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      throw std::runtime_error("did not finish in time");
    return done.get();
  }

  std::uint32_t pid_from(const std::string& name) { return test::read_pid_file(dir_.file(name)); }

  boost::asio::io_context ioc_;
  TempDir dir_;
};

// server (still running as `sleep`) -> a (sh) -> b (sleep); both write their ids.
constexpr const char* chain_script = R"(#!/bin/sh
sh -c 'sleep 60 & echo $! > "$0/b.pid"; wait' "$1" &
echo $! > "$1/a.pid"
exec sleep 60
)";

TEST_F(ProcessTreeTest, WithoutSubreaperSignalsEverythingBelowTheServerButNotTheServer) {
  ChildProcess server = spawn(chain_script);
  // a is the backgrounded sh and b is the sleep it started.
  const std::uint32_t a = pid_from("a.pid"), b = pid_from("b.pid");
  Watched watch_a(a), watch_b(b);
  ASSERT_TRUE(watch_a.opened() && watch_b.opened());

  ProcessTree tree(*server.id());
  // Nothing here called adopt_server_descendants and SetUp cleared the flag, so the tree is in
  // plain mode.
  EXPECT_FALSE(tree.subreaper());
  // Gives true because processes below the server were found to signal.
  EXPECT_TRUE(tree.signal(SIGKILL));
  EXPECT_TRUE(test::eventually([&] { return watch_a.dead(a) && watch_b.dead(b); }));
  // The server itself got no signal: it still runs, so try_wait has no status.
  EXPECT_FALSE(server.try_wait().has_value());
}

TEST_F(ProcessTreeTest, DroppingTheTreeKillsWhatIsLeftBelowTheServer) {
  ChildProcess server = spawn(chain_script);
  const std::uint32_t a = pid_from("a.pid"), b = pid_from("b.pid");
  Watched watch_a(a), watch_b(b);
  { ProcessTree tree(*server.id()); }
  EXPECT_TRUE(test::eventually([&] { return watch_a.dead(a) && watch_b.dead(b); }));
}

TEST_F(ProcessTreeTest, AdoptedOrphanIsFoundKilledAndReapedOnlyInSubreaperMode) {
  const std::string script = R"(#!/bin/sh
sh -c 'trap "" TERM; echo $$ > "$0/g.pid"; exec sleep 60' "$1" &
while [ ! -s "$1/g.pid" ]; do sleep 0.01; done
exit 0
)";
  // Plain mode runs first because adopt_server_descendants sets a process-wide flag that only the
  // next SetUp clears.
  for (const bool subreaper : {false, true}) {
    SCOPED_TRACE(subreaper ? "subreaper" : "plain");
    // Removed so the id read in this round cannot be the previous round's.
    std::filesystem::remove(dir_.file("g.pid"));
    if (subreaper)
      adopt_server_descendants();
    ChildProcess server = spawn(script);
    ProcessTree tree(*server.id());
    EXPECT_EQ(tree.subreaper(), subreaper);
    const std::uint32_t orphan = pid_from("g.pid");
    Watched watched(orphan);
    ASSERT_TRUE(watched.opened());
    // The server exits once g.pid exists, leaving the grandchild, which ignores TERM, an orphan.
    EXPECT_EQ(run(server.wait()).to_string(), "exit status: 0");

    if (!subreaper) {
      // Without the subreaper flag the orphan is reparented away from this process, so the tree
      // finds nothing.
      EXPECT_FALSE(tree.signal(SIGKILL));
      EXPECT_FALSE(watched.dead(orphan));
      // Nothing else would end the orphan, so it is killed by hand.
      watched.kill();
      continue;
    }
    // It ignores SIGTERM, so it is still there afterwards, and found again.
    EXPECT_TRUE(tree.signal(SIGTERM));
    EXPECT_FALSE(watched.dead(orphan));
    run(reap_server_descendants(tree));
    EXPECT_TRUE(watched.gone()); // killed and reaped, not left a zombie
    // After the reaping pass nothing is left below the server to find.
    EXPECT_FALSE(tree.signal(SIGKILL));
  }
}

TEST_F(ProcessTreeTest, InSubreaperModeARunningServerIsATargetEvenWhenStartedByAnotherThread) {
  adopt_server_descendants();
  // The kernel lists a child under the thread that started it; keep that thread alive.
  std::promise<void> release;
  std::promise<ChildProcess*> started;
  std::optional<ChildProcess> server;
  std::thread starter([&] {
    server.emplace(ChildProcess::spawn(ioc_.get_executor(), {"sleep", "60"}, {}));
    started.set_value(&*server);
    release.get_future().wait();
  });
  // Blocks until the starter thread has spawned the server, then uses it from this thread.
  ChildProcess& child = *started.get_future().get();
  {
    ProcessTree tree(*child.id());
    // The tree is built on this thread, while the server's parent thread is the starter.
    EXPECT_TRUE(tree.subreaper());
    EXPECT_TRUE(tree.signal(SIGKILL));
    // The pass never waits for the server itself: its exit status is still ours to read.
    EXPECT_EQ(run(child.wait()).to_string(), "signal: 9 (SIGKILL)");
    run(reap_server_descendants(tree));
    // The server was waited for and its descendants reaped, so no target remains.
    EXPECT_FALSE(tree.signal(SIGKILL));
  }
  release.set_value();
  starter.join();
}

TEST_F(ProcessTreeTest, FindsChildrenOfEveryThreadAndParsesNamesHoldingAParenthesis) {
  // The server's child is started from a second thread, and renames itself so that its status
  // line reads "(x) S 1 () S <parent> ..." to a parser that stops at the first ") ".
  const std::string script = std::string("#!") + "/usr/bin/python3" + R"PY(
import subprocess, sys, threading, time
def start():
    child = subprocess.Popen(["/usr/bin/python3", "-c",
        "import sys, time\nopen('/proc/self/comm', 'w').write('x) S 1 (')\n"
        "open(sys.argv[1] + 'c.pid', 'w').write('%d\\n' % __import__('os').getpid())\n"
        "time.sleep(60)", sys.argv[1]])
    child.wait()
threading.Thread(target=start).start()
time.sleep(60)
)PY";
  ChildProcess server = spawn(script);
  const std::uint32_t child = pid_from("c.pid");
  Watched watched(child);
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file("/proc/" + std::to_string(child) + "/comm") == "x) S 1 (\n"; }));
  ProcessTree tree(*server.id());
  // Success needs both: the child was started by the server's second thread, and its stat name
  // holds ") ".
  EXPECT_TRUE(tree.signal(SIGKILL));
  EXPECT_TRUE(test::eventually([&] { return watched.dead(child); }));
}

TEST_F(ProcessTreeTest, ExitedServerWithoutDescendantsLeavesNothingToFind) {
  adopt_server_descendants();
  ChildProcess server = spawn("#!/bin/sh\nexit 0\n");
  ProcessTree tree(*server.id());
  EXPECT_EQ(run(server.wait()).to_string(), "exit status: 0");
  // With the server reaped and nothing below it there is no target, and the reaping pass still
  // finishes.
  EXPECT_FALSE(tree.signal(SIGKILL));
  run(reap_server_descendants(tree));
}

TEST_F(ProcessTreeTest, ATreeLargerThanTheFreeDescriptorsIsClearedInSeveralPasses) {
  ChildProcess server = spawn(R"(#!/bin/sh
for i in $(seq 100); do sleep 60 & echo $! >> "$1/kids"; done
echo $$ > "$1/ready"
wait
)");
  (void)pid_from("ready");
  std::vector<std::uint32_t> kids;
  {
    std::istringstream in(test::read_file(dir_.file("kids")).value_or(""));
    for (std::uint32_t pid; in >> pid;)
      kids.push_back(pid);
  }
  // Each of the 100 background sleeps appended its id before the script wrote ready.
  ASSERT_EQ(kids.size(), 100u);
  std::vector<std::unique_ptr<Watched>> watched;
  for (const auto kid : kids)
    watched.push_back(std::make_unique<Watched>(kid));
  ProcessTree tree(*server.id());

  // Room for a few more descriptors than the walk leaves in reserve, far fewer than the tree.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const auto open_now =
      static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
  // Allows 40 descriptors above those open now while the tree holds 100 children; the old limit
  // comes back right after the pass.
  const rlimit low{open_now + 40, files.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  bool cleared = false;
  try {
    // Any failure is caught so the descriptor limit is restored before the checks.
    run(reap_server_descendants(tree));
    cleared = true;
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  ::setrlimit(RLIMIT_NOFILE, &files);
  EXPECT_TRUE(cleared);
  std::size_t alive = 0;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    alive += watched[i]->dead(kids[i]) ? 0 : 1;
    // Each child is checked and then killed either way, so none outlive the test.
    watched[i]->kill();
  }
  EXPECT_EQ(alive, 0u);
}

TEST(ProcessTreeSetup, AdoptMakesTheNodeASubreaperAndATreeOfAGoneProcessFails) {
  adopt_server_descendants();
  int flag = 0;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0), 0);
  // adopt_server_descendants sets the kernel's child-subreaper flag of this process to 1.
  EXPECT_EQ(flag, 1);
  try {
    ProcessTree tree(4194304); // above the kernel's largest process id
    ADD_FAILURE() << "tree made";
  } catch (const std::system_error& error) {
    // Building a tree for a process that does not exist throws system_error with ESRCH.
    EXPECT_EQ(error.code().value(), ESRCH);
  }
}

} // namespace
} // namespace ostrel::process
