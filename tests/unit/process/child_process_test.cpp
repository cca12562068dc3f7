/*
 * Runs real programs through ChildProcess::spawn on an io_context executor. It checks what the
 * child starts with: only descriptors 0 to 2 with stdin on /dev/null, empty ignored and blocked
 * signal sets, its own process group, and the parent's environment with the given pairs
 * overriding. It also checks how an end is reported: exit and signal texts, the system error from
 * a failed start, and killing and reaping when a running child is dropped. run_to_end drives
 * child.wait() on the context and turns a stall into an exception.
 */
#include "process/child_process.hpp"
#include "process/kernel_sigaction.hpp"
#include "test_util.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::process {
namespace {

using test::TempDir;

// Reads one "Name:" field from /proc/<pid>/status; for "SigIgn:\t0000000000000000" it gives the
// sixteen hex digits, and it gives empty when the file or field is missing.
std::string status_field(std::uint32_t pid, const std::string& name) {
  const auto text = test::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!text)
    return "";
  // The leading newline stops a name from matching the tail of another field's name; it also means
  // the first line's field cannot be found.
  const auto at = text->find("\n" + name + ":");
  if (at == std::string::npos)
    return "";
  // name.size() + 2 steps over the newline, the name and the colon; the spaces or tabs after the
  // colon are then skipped.
  const auto start = text->find_first_not_of(" \t", at + name.size() + 2);
  return text->substr(start, text->find('\n', start) - start);
}

ExitStatus run_to_end(boost::asio::io_context& ioc, ChildProcess& child) {
  // The future becomes ready when the coroutine returns or throws, and get() rethrows what it
  // threw.
  auto done = boost::asio::co_spawn(ioc, child.wait(), boost::asio::use_future);
  ioc.run_for(std::chrono::seconds(20));
  // run_for leaves the context stopped, so restart is needed before the same context can run
  // again.
  ioc.restart();
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("did not finish in time");
  return done.get();
}

TEST(ChildProcess, StartsCleanWhileTheParentHoldsSocketsAndMasks) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor listener(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Descriptors opened without CLOEXEC must not leak either.
  const int raw_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  // dup gives a copy without close-on-exec, like the raw socket above.
  const int duplicate = ::dup(listener.native_handle());
  ASSERT_GE(raw_socket, 0);
  ASSERT_GE(duplicate, 0);
  // Ignored dispositions survive exec, so the child would inherit them unless spawn resets them.
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  const auto old_usr1 = std::signal(SIGUSR1, SIG_IGN);
  // A starter may ignore even the C library's internal signals.
  const KernelSigaction ignore{SIG_IGN, 0, nullptr, 0};
  KernelSigaction old_internal{};
  ASSERT_EQ(kernel_sigaction(33, &ignore, &old_internal), 0);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  // The signal mask is inherited across fork and exec as well.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);

  // Spawned while every disposition and mask set above is in effect; all of them are put back
  // right after.
  ChildProcess child = ChildProcess::spawn(ioc.get_executor(), {"sleep", "30"}, {});
  const std::uint32_t pid = *child.id();

  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::signal(SIGPIPE, old_pipe);
  std::signal(SIGUSR1, old_usr1);
  kernel_sigaction(33, &old_internal, nullptr);
  ::close(raw_socket);
  ::close(duplicate);

  // The program's loader opens and closes files of its own at first; a leaked descriptor
  // would stay.
  std::set<std::string> fds;
  test::eventually([&] {
    fds.clear();
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      fds.insert(entry.path().filename().string());
    return fds == std::set<std::string>{"0", "1", "2"};
  });
  // Checked again so that a timeout in eventually still fails and shows the set last seen.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  // All bits zero: no signal ignored and none blocked, despite the parent's state at spawn.
  EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
  // The child leads its own process group, whose id equals its pid.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));

  child.kill();
  // kill delivers SIGKILL, and once the wait has ended the child no longer reports an id.
  EXPECT_EQ(run_to_end(ioc, child).to_string(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(child.id().has_value());
}

TEST(ChildProcess, EnvironmentIsTheParentsWithThePairsAdded) {
  TempDir dir;
  ::setenv("OSTREL_TEST_INHERITED", "from-parent", 1);
  ::setenv("OSTREL_TEST_REPLACED", "old", 1);
  boost::asio::io_context ioc;
  const std::string out = dir.file("env");
  ChildProcess child =
      ChildProcess::spawn(ioc.get_executor(), {"sh", "-c", "env > \"$0\"", out},
                          {{"OSTREL_TEST_REPLACED", "new"}, {"OSTREL_TEST_ADDED", "a=b c"}});
  ::unsetenv("OSTREL_TEST_INHERITED");
  ::unsetenv("OSTREL_TEST_REPLACED");
  EXPECT_EQ(run_to_end(ioc, child).to_string(), "exit status: 0");
  const std::string env = test::read_file(out).value_or("");
  EXPECT_NE(env.find("OSTREL_TEST_INHERITED=from-parent\n"), std::string::npos);
  EXPECT_NE(env.find("OSTREL_TEST_REPLACED=new\n"), std::string::npos);
  // The given pair replaces the inherited value rather than adding a second entry.
  EXPECT_EQ(env.find("OSTREL_TEST_REPLACED=old"), std::string::npos);
  // The value passes through unchanged, keeping its own '=' and space.
  EXPECT_NE(env.find("OSTREL_TEST_ADDED=a=b c\n"), std::string::npos);
}

TEST(ChildProcess, ExitStatusTexts) {
  const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -9 $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
      {"kill -PIPE $$", "signal: 13 (SIGPIPE)"},
  };
  boost::asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildProcess child = ChildProcess::spawn(ioc.get_executor(), {"/bin/sh", "-c", c.script}, {});
    EXPECT_EQ(run_to_end(ioc, child).to_string(), c.text);
  }
  // Built by hand to check the core-dump suffix that the third field adds.
  EXPECT_EQ((ExitStatus{ExitStatus::Kind::Signaled, 11, true}).to_string(),
            "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(ChildProcess, ACommandThatCannotRunIsTheSystemsError) {
  boost::asio::io_context ioc;
  TempDir dir;
  const std::string not_executable = dir.file("plain");
  { std::ofstream(not_executable) << "echo hi\n"; }
  // An executable file without a "#!" line is no program: never run through the shell.
  const std::string no_interpreter = dir.script("ostrel-no-interpreter", "touch \"$0.ran\"\n");
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);
  // Bare names go through the PATH search and names containing a slash are used as paths, so each
  // kind is checked for a missing file and for ENOEXEC.
  const struct {
    std::string program;
    int error;
  } cases[] = {{"ostrel-no-such-program", ENOENT},
               {dir.file("missing"), ENOENT},
               {not_executable, EACCES},
               {no_interpreter, ENOEXEC},
               {"ostrel-no-interpreter", ENOEXEC}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    try {
      (void)ChildProcess::spawn(ioc.get_executor(), {c.program}, {});
      ADD_FAILURE() << "spawned";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error);
      // The message is the bare strerror text, with no prefix.
      EXPECT_STREQ(error.what(), std::strerror(c.error));
    }
  }
  ::setenv("PATH", path.c_str(), 1);
  // The .ran file would exist had the ENOEXEC file been handed to a shell.
  EXPECT_FALSE(std::filesystem::exists(no_interpreter + ".ran"));
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  boost::asio::io_context ioc;
  std::optional<test::Watched> watched;
  {
    ChildProcess child = ChildProcess::spawn(ioc.get_executor(), {"sleep", "30"}, {});
    // Watched opens on the pid while the child runs, so it can later tell when this process is
    // gone.
    watched.emplace(*child.id());
    ASSERT_TRUE(watched->opened());
  }
  // Leaving the scope destroyed the running child; gone means it was killed and also reaped, not
  // left a zombie.
  EXPECT_TRUE(watched->gone());
}

} // namespace
} // namespace ostrel::process
