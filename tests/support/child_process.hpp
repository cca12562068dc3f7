#pragma once
// A child process for tests: its standard input on a pipe, its standard output on a pipe
// (read line by line with a time bound) or, with `output_file`, together with its standard
// error in a file. The destructor kills and reaps a child that is still running.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ostrel::test {

struct ChildOptions {
  std::vector<std::string> env = {};           // "NAME=value", set over the test's environment
  std::vector<std::string> unset_env = {};     // names left out of the child's environment
  std::optional<std::string> output_file = {}; // standard output and error, emptied first
  std::optional<std::string> error_file = {};  // standard error apart from `output_file`
  std::optional<int> cpu = {};                 // the one processor the child may run on
};

class ChildProcess {
public:
  explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line of standard output without its newline; nothing at its end or when
  // `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void write_line(const std::string& line);
  void close_stdin();
  // What the child wrote to `output_file` so far.
  std::string output() const;
  // The first match of `pattern` in `output()` (its first group when it has one), waiting at
  // most `limit`; empty, with a test failure, when it does not appear.
  std::string wait_for(const std::string& pattern,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The exit status as the shell reports it (128 + signal when killed), or nothing when the
  // child still runs after `limit`.
  std::optional<int> try_wait(std::chrono::milliseconds limit);
  // Like try_wait, but kills a child that outlives `limit` and then returns -1.
  int wait(std::chrono::milliseconds limit);
  void signal(int signal) const;
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<std::string> output_file_;
  std::string buffer_;
  bool eof_ = false;
};

} // namespace ostrel::test
