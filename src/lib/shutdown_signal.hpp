#pragma once

#include <boost/asio/awaitable.hpp>

namespace ostrel::lib {

// Completes at the first SIGTERM or SIGINT that arrives after it has started. Its handlers
// stay installed for the rest of the process, so later SIGTERMs and SIGINTs are caught and
// do nothing (a handler, unlike an ignored disposition, is reset for exec'd children).
// Throws lib::Error "install SIGTERM handler" when SIGTERM cannot be caught. Meant for one
// waiter at a time.
boost::asio::awaitable<void> shutdown_signal();

// Installs the handlers now, so that a signal arriving before the next shutdown_signal()
// starts (say, right after start-up announced itself) still ends that wait. Throws like it.
void install_shutdown_handlers();

// Blocks SIGTERM and SIGINT in the calling thread, which only waits for the others (the
// threads started before this call still take them). A signal that lands on a thread
// parked in a futex may otherwise wait there: ThreadSanitizer runs a handler only when
// the thread it interrupted next makes a call the sanitizer sees.
void keep_stop_signals_off_this_thread();

} // namespace ostrel::lib
