#pragma once
// Structured log lines on standard output:
//   2026-12-14T17:26:21.051300Z  INFO ostrel::router::http: message key="text" n=3
// The filter comes from OSTREL_LOG (directives such as "info" or "ostrel::router=warn").

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// One field of an event. Text values are quoted and escaped; numbers and displayed values
// (addresses, codes) are written bare. A field refers to the text it was made from, which
// lives as long as the statement that emits it (OSTREL_LOG makes its fields there); a number
// is kept written out in the field itself.
struct Field {
  std::string_view name;
  std::string_view text;
  bool quoted = false;
  std::array<char, 20> digits{};
  std::uint8_t digit_count = 0;

  std::string_view value() const {
    return digit_count != 0 ? std::string_view(digits.data(), digit_count) : text;
  }
};

inline Field text(std::string_view name, std::string_view value) {
  return Field{name, value, true};
}
Field num(std::string_view name, std::uint64_t value);
Field num(std::string_view name, std::int64_t value);
inline Field num(std::string_view name, unsigned value) {
  return num(name, std::uint64_t{value});
}
inline Field num(std::string_view name, int value) {
  return num(name, std::int64_t{value});
}
Field boolean(std::string_view name, bool value);
inline Field display(std::string_view name, std::string_view value) {
  return Field{name, value, false};
}

// Installs the process-wide filter from OSTREL_LOG; a second call is a fatal error
// ("Unable to install global subscriber"). Before it runs the filter is "info".
void init_tracing();

bool enabled(Level level, std::string_view target);

// Formats and writes one whole line (never interleaved with another thread's), then flushes.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

// Tests: while a capture is alive every emitted line (after the filter) is also kept in it.
class Capture {
public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const; // without the line ends

private:
  std::vector<std::string> lines_;
};

} // namespace ostrel::log

// Field values are not computed when the event does not pass the filter.
#define OSTREL_LOG(level, target, message, ...)                                                    \
  do {                                                                                             \
    if (::ostrel::log::enabled(level, target))                                                     \
      ::ostrel::log::emit(level, target, message, {__VA_ARGS__});                                  \
  } while (0)
#define OSTREL_INFO(target, message, ...)                                                          \
  OSTREL_LOG(::ostrel::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OSTREL_WARN(target, message, ...)                                                          \
  OSTREL_LOG(::ostrel::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
