#pragma once
// A child process with its standard input and output on pipes, read line by line with a
// time bound. The destructor kills and reaps a child that is still running.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

class ChildProcess {
public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line of standard output without its newline; nothing at its end or when
  // `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void write_line(const std::string& line);
  // Waits for the exit status, at most `limit`; kills the child when it passes.
  int wait(std::chrono::milliseconds limit);
  int pid() const { return pid_; }

private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

} // namespace ostrel::test
