/*
 * Starts a program with posix_spawn, with one pipe on its stdin and another on its stdout, and
 * gives tests line-based reads of its output and its exit status. The constructor builds argv,
 * plus an environment copied from the parent without any OSTREL_LOG entry and optionally with a
 * new one. The destructor closes both pipe ends, then kills and reaps the child unless wait has
 * already reaped it. Reads go through buffer_, which fill tops up with poll and read under a 10 s
 * deadline per line.
 */
#pragma once
// A child process with pipes on its stdin and stdout, for tests that run small programs.

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ostrel::lib::test {

class Child {
public:
  // `log_filter`: nullopt leaves OSTREL_LOG out of the child's environment.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::optional<std::string>& log_filter) {
    std::vector<std::string> env;
    // Copies every entry except those whose first 11 characters are "OSTREL_LOG=", so the parent's
    // own setting never reaches the child.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "OSTREL_LOG=", 11) != 0)
        env.emplace_back(*e);
    if (log_filter)
      env.push_back("OSTREL_LOG=" + *log_filter);
    // envp and argv point into env and argv_s, which must stay alive until posix_spawn returns.
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The copies dup2 makes on
    // descriptors 0 and 1 do not carry the flag, so they survive exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed in the parent just above. The child therefore sees end of input
    // once stdin_ is closed, and reads from stdout_ reach end of output once the child exits.
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0)
      throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }

  ~Child() {
    if (stdin_ >= 0)
      ::close(stdin_);
    if (stdout_ >= 0)
      ::close(stdout_);
    // Only a child that wait has not yet reaped is killed, so the pid of a collected child is not
    // signalled again.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void close_stdin() {
    ::close(stdin_);
    stdin_ = -1;
  }

  // The next line of output (without "\n"), or nullopt at end of output or after 10 s.
  std::optional<std::string> read_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // A complete line already in the buffer is returned before anything more is read; any
      // partial tail stays in buffer_.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!fill(deadline))
        return std::nullopt;
    }
  }

  // All remaining output lines, up to end of output (bounded by 10 s).
  std::vector<std::string> read_all_lines() {
    std::vector<std::string> lines;
    while (auto line = read_line())
      lines.push_back(*line);
    return lines;
  }

  // Exit status as the shell reports it (128 + signal when killed); -1 on timeout.
  int wait() {
    // Polls up to 1000 times at 10 ms intervals, about 10 s in all. For example, a child killed by
    // SIGKILL (9) yields 137.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10'000);
    }
    return -1;
  }

private:
  // Returns false when the deadline has passed, when poll times out or fails, or when read reports
  // end of output or an error. read_line returns nullopt for all of these, leaving any
  // unterminated tail in buffer_.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{stdout_, POLLIN, 0};
    // The remaining milliseconds become poll's timeout, so all the fill calls made by one
    // read_line share a single 10 s budget.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char chunk[65536];
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n <= 0)
      return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  // Set by wait once it has collected the exit status.
  bool reaped_ = false;
  std::string buffer_;
};

} // namespace ostrel::lib::test
