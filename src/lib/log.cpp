/*
 * Writes log lines to standard output, filtered by the OSTREL_LOG environment variable:
 * comma-separated directives, each a bare level or target=level. For each message, the directive
 * with the longest target that prefixes the message's target decides. Until init_tracing installs
 * a filter, an Info-for-everything default applies. Each line is also copied, without its newline,
 * into every live Capture.
 */
#include "lib/log.hpp"

#include "lib/ascii.hpp"
#include "lib/clock.hpp"
#include "lib/error.hpp"
#include "lib/node_id.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace ostrel::log {

namespace {

// Levels ordered by severity; Off lets nothing through.
enum class Threshold : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

struct Directive {
  std::string target; // empty: every target
  Threshold threshold;
};

struct Filter {
  std::vector<Directive> directives;

  // For example, with "info,ostrel::router=debug", a Debug message for "ostrel::router::http"
  // matches both directives; the longer one wins and the message passes. The same message for
  // "other" matches only "info" and is dropped. The >= means that, among equally long targets, the
  // later directive wins: "warn,error" behaves as error.
  bool passes(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
      // A plain text prefix: "a::b" covers "a::b::c" and "a::bc" alike.
      if (!d.target.empty() && !target.starts_with(d.target))
        continue;
      if (best == nullptr || d.target.size() >= best->target.size())
        best = &d;
    }
    // A message that no directive matches is dropped, so a filter holding only targeted directives
    // silences every other target.
    return best != nullptr && best->threshold != Threshold::Off &&
           static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(best->threshold);
  }
};

std::optional<Threshold> parse_threshold(std::string_view text) {
  static constexpr std::pair<std::string_view, Threshold> names[] = {
      {"trace", Threshold::Trace}, {"debug", Threshold::Debug}, {"info", Threshold::Info},
      {"warn", Threshold::Warn},   {"error", Threshold::Error}, {"off", Threshold::Off}};
  for (const auto& [name, threshold] : names) {
    if (lib::lowered_equals(text, name))
      return threshold;
  }
  return std::nullopt;
}

// Letters, digits, '_' and ':' only, and not empty. So "a-b=info" fails, and parse_filter then
// rejects the whole text.
bool valid_target(std::string_view target) {
  if (target.empty())
    return false;
  for (const char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':';
    if (!ok)
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

Filter info_filter() {
  return Filter{{Directive{"", Threshold::Info}}};
}

// Empty text: no directive. Any directive that does not parse: nullopt.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  while (true) {
    const auto comma = text.find(',');
    const auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto threshold = parse_threshold(piece);
        if (!threshold)
          return std::nullopt;
        filter.directives.push_back(Directive{"", *threshold});
      } else {
        const auto target = trim(piece.substr(0, eq));
        const auto threshold = parse_threshold(trim(piece.substr(eq + 1)));
        if (!valid_target(target) || !threshold)
          return std::nullopt;
        filter.directives.push_back(Directive{std::string(target), *threshold});
      }
    }
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

struct Sink {
  std::mutex write_mutex; // one line at a time on fd 1
  std::mutex capture_mutex;
  std::vector<std::vector<std::string>*> captures; // the lines of each live Capture
};

// Never destroyed: threads may still log while the process exits.
Sink& sink() {
  static Sink* const instance = new Sink;
  return *instance;
}

const Filter& default_filter() {
  static const Filter* const filter = new Filter(info_filter());
  return *filter;
}

// Null until init_tracing. The release store paired with the acquire load means a reader sees the
// filter fully built.
std::atomic<const Filter*> active_filter{nullptr};
std::atomic<bool> installed{false};

const Filter& current_filter() {
  const Filter* filter = active_filter.load(std::memory_order_acquire);
  return filter != nullptr ? *filter : default_filter();
}

std::string_view level_text(Level level) {
  switch (level) {
  case Level::Trace:
    return "TRACE";
  case Level::Debug:
    return "DEBUG";
  case Level::Info:
    return " INFO";
  case Level::Warn:
    return " WARN";
  case Level::Error:
    return "ERROR";
  }
  // Reached only for a value outside the enumerators.
  return "ERROR";
}

void write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return; // nowhere to report a failing standard output
    }
    // write may take only part of the data, so the loop continues from where it stopped.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace

namespace {

template <class Integer> Field number(std::string_view name, Integer value) {
  Field field{name, {}, false};
  const auto end =
      std::to_chars(field.digits.data(), field.digits.data() + field.digits.size(), value).ptr;
  field.digit_count = static_cast<std::uint8_t>(end - field.digits.data());
  return field;
}

} // namespace

Field num(std::string_view name, std::uint64_t value) {
  return number(name, value);
}

Field num(std::string_view name, std::int64_t value) {
  return number(name, value);
}

Field boolean(std::string_view name, bool value) {
  return Field{name, value ? "true" : "false", false};
}

void init_tracing() {
  // A second call finds the flag already set. The error is thrown and caught so that
  // lib::throw_with_context runs inside a handler, with that error as the current exception.
  if (installed.exchange(true)) {
    try {
      throw lib::Error("a process-wide log subscriber is already installed");
    } catch (...) {
      lib::throw_with_context("Unable to install global subscriber");
    }
  }
  std::optional<Filter> filter;
  // If OSTREL_LOG is unset, not valid UTF-8, or holds any directive that does not parse, the info
  // filter applies instead.
  if (const char* text = std::getenv("OSTREL_LOG"); text != nullptr && lib::valid_utf8(text))
    filter = parse_filter(text);
  if (!filter)
    filter = info_filter();
  // Lives for the rest of the process, like the subscriber it stands for.
  active_filter.store(new Filter(std::move(*filter)), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  return current_filter().passes(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  // Room for a usual line at once, so that it is not regrown field by field.
  std::string line;
  line.reserve(256);
  lib::append_rfc3339_micros(line, std::chrono::system_clock::now());
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    if (field.quoted)
      lib::append_debug_quoted(line, field.value());
    else
      line += field.value();
  }
  auto& out = sink();
  {
    // Captures receive the line without its newline. This lock is released before the write lock
    // is taken, so the two locks are never held together.
    std::lock_guard lock(out.capture_mutex);
    for (auto* capture : out.captures)
      capture->push_back(line);
  }
  line += '\n';
  // Each line is written in full under this lock, so lines from different threads do not
  // interleave.
  std::lock_guard lock(out.write_mutex);
  write_all(line);
}

Capture::Capture() {
  auto& out = sink();
  std::lock_guard lock(out.capture_mutex);
  // Registers the address of lines_ so that emit appends to it; the destructor removes it. lines()
  // copies under the same lock because emit may be appending at that moment.
  out.captures.push_back(&lines_);
}

Capture::~Capture() {
  auto& out = sink();
  std::lock_guard lock(out.capture_mutex);
  std::erase(out.captures, &lines_);
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(sink().capture_mutex);
  return lines_;
}

} // namespace ostrel::log
