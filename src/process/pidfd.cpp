/*
 * Thin wrappers over the pidfd_open and pidfd_send_signal system calls that return failures as
 * errno-based error codes; throw_errno raises an errno value as an exception.
 */
#include "process/pidfd.hpp"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel::process {

UniqueFd open_pidfd(pid_t pid, std::error_code& error) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    error = std::error_code(errno, std::system_category());
    return UniqueFd();
  }
  // Cleared so that a reused error_code carries no earlier failure.
  error.clear();
  return UniqueFd(static_cast<int>(fd));
}

std::error_code send_signal(int pidfd, int signal) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0)
    return std::error_code(errno, std::system_category());
  return {};
}

void throw_errno(int error) {
  throw std::system_error(error, std::system_category());
}

} // namespace ostrel::process
