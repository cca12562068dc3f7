// Emits a fixed set of log events for the log format tests; the mode is the first argument.

#include "lib/error.hpp"
#include "lib/log.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace olog = ostrel::log;

namespace {

// Covers each level and each field kind. The reason text holds a quote, a backslash, a newline and
// an escape sequence, so the format's escaping is exercised.
void fixed_events() {
  OSTREL_INFO("ostrel::router::http", "Ostrel router listening",
              olog::display("listen", "127.0.0.1:9000"));
  OSTREL_WARN("ostrel::router::pool", "slot closed", olog::text("reason", "say \"hi\"\\\n\x1b[0m"),
              olog::num("n", 3), olog::num("neg", -4), olog::boolean("ok", true));
  OSTREL_LOG(olog::Level::Debug, "ostrel::supervisor", "debug line");
  OSTREL_LOG(olog::Level::Error, "ostrel::supervisor", "error line");
  OSTREL_LOG(olog::Level::Trace, "ostrel::routerx", "trace line");
  OSTREL_INFO("ostrel::routerx", "info line");
}

// Lines longer than a pipe's atomic write size, from several threads at once.
void concurrent_lines() {
  // Eight threads each write 200 lines, 1600 in all, and every line carries a 6000-character
  // field.
  const std::string pad(6000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < 200; ++i)
        OSTREL_INFO("ostrel::supervisor", "worker line", olog::num("t", t), olog::num("i", i),
                    olog::text("pad", pad));
    });
  for (auto& thread : threads)
    thread.join();
}

} // namespace

int main(int argc, char** argv) {
  // With no argument the mode is empty, so the program only initialises logging and exits 0.
  const std::string_view mode = argc > 1 ? argv[1] : "";
  // "uninitialised" logs events without calling init_tracing at all.
  if (mode == "uninitialised") {
    fixed_events();
    return 0;
  }
  olog::init_tracing();
  if (mode == "events") {
    fixed_events();
  } else if (mode == "threads") {
    concurrent_lines();
  } else if (mode == "twice") {
    // Calls init_tracing a second time. If that throws, the error chain is printed after "Error: "
    // and the program exits 1.
    try {
      olog::init_tracing();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Error: %s\n", ostrel::lib::error_chain(error).c_str());
      return 1;
    }
  }
  return 0;
}
