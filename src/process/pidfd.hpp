#pragma once
// Process file descriptors: a handle on one process that stays valid when its id is reused.

#include "process/unique_fd.hpp"

#include <sys/types.h>
#include <system_error>

namespace ostrel::process {

// pidfd_open(pid, 0); on failure the error is set and the result is empty.
UniqueFd open_pidfd(pid_t pid, std::error_code& error);

// pidfd_send_signal(fd, signal, nullptr, 0); signal 0 only checks that the process lives.
std::error_code send_signal(int pidfd, int signal);

// The operating system's error for the last failed call, as an exception.
[[noreturn]] void throw_errno(int error);

} // namespace ostrel::process
