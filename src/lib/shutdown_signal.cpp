/*
 * Turns SIGTERM and SIGINT into a readable pipe that a coroutine can wait on. The handlers only
 * write a byte to the non-blocking self-pipe. install_shutdown_handlers creates the pipe and
 * handlers once, empties the pipe and sets armed. shutdown_signal either keeps what arrived since
 * that arming or arms afresh, then waits on a duplicate of the read end until it can read a byte.
 */
#include "lib/shutdown_signal.hpp"

#include "lib/error.hpp"

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace ostrel::lib {

namespace {

// Self-pipe: the handler only writes a byte; the waiter watches the read end.
int pipe_fds[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  // errno is saved and restored because write may change it under the code the signal interrupted.
  // If the pipe is full the byte is dropped, but the pipe is already readable.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

bool install(int signal) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(signal, &action, nullptr) == 0;
}

void drain() {
  char buffer[64];
  // Reads until the non-blocking pipe is empty, at which point read fails instead of blocking.
  while (::read(pipe_fds[0], buffer, sizeof buffer) > 0) {
  }
}

std::once_flag pipe_once;
std::once_flag term_once;
std::once_flag int_once;
bool term_installed = false;
std::atomic<bool> armed = false;

} // namespace

void install_shutdown_handlers() {
  std::call_once(pipe_once, [] {
    if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0)
      pipe_fds[0] = pipe_fds[1] = -1;
  });
  // If the pipe could not be made, term_installed stays false, and this call and every later one
  // throws.
  std::call_once(term_once, [] { term_installed = pipe_fds[0] >= 0 && install(SIGTERM); });
  if (!term_installed)
    throw Error("install SIGTERM handler");
  // Without a Ctrl-C handler the wait goes on for SIGTERM alone.
  std::call_once(int_once, [] { install(SIGINT); });
  drain(); // only signals from now on count
  armed = true;
}

void keep_stop_signals_off_this_thread() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

boost::asio::awaitable<void> shutdown_signal() {
  // A wait armed beforehand keeps what arrived since; otherwise it starts now.
  if (!armed.exchange(false)) {
    install_shutdown_handlers();
    armed = false;
  }
  const int watched = ::fcntl(pipe_fds[0], F_DUPFD_CLOEXEC, 0);
  if (watched < 0)
    throw Error("watch for stop signals");
  boost::asio::posix::stream_descriptor readable(co_await boost::asio::this_coro::executor,
                                                 watched);
  for (;;) {
    co_await readable.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                 boost::asio::use_awaitable);
    char byte;
    // The byte is read from the original read end; if none is there, the loop waits again.
    if (::read(pipe_fds[0], &byte, 1) == 1) {
      drain();
      co_return;
    }
  }
}

} // namespace ostrel::lib
