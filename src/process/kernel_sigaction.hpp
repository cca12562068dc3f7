#pragma once

#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel::process {

// The kernel's own sigaction, which also reaches the two signals the C library keeps to
// itself (and refuses to change).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Async-signal-safe. Returns 0 or -1 with errno set.
inline int kernel_sigaction(int signal, const KernelSigaction* action, KernelSigaction* old) {
  return static_cast<int>(
      ::syscall(SYS_rt_sigaction, signal, action, old, sizeof(KernelSigaction::mask)));
}

} // namespace ostrel::process
