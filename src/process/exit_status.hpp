#pragma once
// How a child process ended, and its text: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".

#include <string>

namespace ostrel::process {

struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0; // the exit code or the signal number
  bool core_dumped = false;

  static ExitStatus from_wait_status(int status);
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

} // namespace ostrel::process
