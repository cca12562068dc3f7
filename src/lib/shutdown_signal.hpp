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

} // namespace ostrel::lib
