/*
 * Turns a raw wait status into an ExitStatus and renders it as text with the signal's abbreviation
 * and any core dump.
 */
#include "process/exit_status.hpp"

#include <cstring>
#include <sys/wait.h>

namespace ostrel::process {

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status))
    return ExitStatus{Kind::Signaled, WTERMSIG(status), WCOREDUMP(status) != 0};
  return ExitStatus{Kind::Exited, WEXITSTATUS(status), false};
}

std::string ExitStatus::to_string() const {
  if (kind == Kind::Exited)
    return "exit status: " + std::to_string(value);
  std::string text = "signal: " + std::to_string(value);
  // sigabbrev_np returns null for an unknown signal number, so that signal prints as a bare
  // number.
  if (const char* name = ::sigabbrev_np(value)) {
    text += " (SIG";
    text += name;
    text += ')';
  }
  if (core_dumped)
    text += " (core dumped)";
  return text;
}

} // namespace ostrel::process
