/*
 * Tests the logging library by running a helper binary in a child process in a named mode, with
 * OSTREL_LOG set or removed. Its stdout lines are compared once each time stamp is checked and
 * stripped. A fresh process per run lets each case initialise logging once, which matters because
 * the twice mode expects a second initialisation to fail with exit status 1. The cases check the
 * line format and value quoting, the filter grammar and its fallback to info, behaviour before
 * initialisation, and whole lines under concurrent writers. The last test uses Capture inside this
 * process instead.
 */
#include "lib/log.hpp"
#include "support/child_process.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace ostrel::log {
namespace {

using namespace std::chrono_literals;

// `filter`: nothing leaves OSTREL_LOG out of the child's environment.
test::ChildProcess log_lines(const std::string& mode, const std::optional<std::string>& filter) {
  test::ChildOptions options;
  if (filter)
    options.env.push_back("OSTREL_LOG=" + *filter);
  else
    options.unset_env.push_back("OSTREL_LOG");
  return test::ChildProcess({OSTREL_LOG_LINES_BIN, mode}, options);
}

// Closing stdin first means the child gets no input. Lines are read until read_line returns
// nothing, each wait limited to 10 s.
std::vector<std::string> all_lines(test::ChildProcess& child) {
  child.close_stdin();
  std::vector<std::string> lines;
  while (auto line = child.read_line(10s))
    lines.push_back(*line);
  return lines;
}

// The log lines of a run with the time stamp checked and cut off.
std::vector<std::string> run(const std::string& mode, const std::optional<std::string>& filter) {
  test::ChildProcess child = log_lines(mode, filter);
  const auto lines = all_lines(child);
  EXPECT_EQ(child.wait(10s), 0);
  // The stamp is UTC with microseconds and a trailing Z: 27 characters plus the space, which is
  // why the first 28 characters are matched.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  std::vector<std::string> rest;
  for (const auto& line : lines) {
    std::smatch m;
    const std::string head = line.substr(0, 28);
    EXPECT_TRUE(std::regex_match(head, m, stamp)) << line;
    // When the match fails, m.length() is 0, so the whole line is kept and the mismatch shows in
    // the compared output.
    rest.push_back(line.substr(m.length()));
  }
  return rest;
}

// The expected text after the stamp for each event. Levels are padded to five characters, so INFO
// and WARN carry a leading space. The pool line shows a text value quoted with its quotes,
// backslash, newline and control character escaped, while integers and booleans print bare.
const std::map<std::string, std::string> event_lines = {
    {"http info", " INFO ostrel::router::http: Ostrel router listening listen=127.0.0.1:9000"},
    {"pool warn", R"( WARN ostrel::router::pool: slot closed reason="say \"hi\"\\\n\u{1b}[0m")"
                  " n=3 neg=-4 ok=true"},
    {"supervisor debug", "DEBUG ostrel::supervisor: debug line"},
    {"supervisor error", "ERROR ostrel::supervisor: error line"},
    {"routerx trace", "TRACE ostrel::routerx: trace line"},
    {"routerx info", " INFO ostrel::routerx: info line"},
};
// The order in which the events mode emits its lines, used to build the expected output for each
// filter.
const std::vector<std::string> event_order = {"http info",        "pool warn",
                                              "supervisor debug", "supervisor error",
                                              "routerx trace",    "routerx info"};

TEST(Log, LineFormatAndFilterDirectives) {
  struct Case {
    std::optional<std::string> filter;
    std::set<std::string> shown;
  };
  // What the default filter shows: every event at info level or above.
  const std::set<std::string> info = {"http info", "pool warn", "supervisor error", "routerx info"};
  // Any malformed directive, bare target, empty target or non-UTF-8 text makes the whole filter
  // fall back to info, discarding its other directives too. Empty or "off" shows nothing. Levels
  // ignore case and surrounding spaces. A target that prefixes every module, such as ostrel,
  // overrides the global level.
  const Case cases[] = {
      {std::nullopt, info},
      {"warn", {"pool warn", "supervisor error"}},
      {"", {}},
      {"off", {}},
      {"info,ostrel::router=bogus", info}, // one malformed directive: "info"
      {"trace,ostrel::supervisor", info},  // a bare target is not a directive
      {"debug,=warn", info},
      {std::string("debug,\xff"), info}, // not UTF-8
      // A target matches as a text prefix, not by whole module-path segments.
      {"warn,ostrel::router=trace",
       {"http info", "pool warn", "supervisor error", "routerx trace", "routerx info"}},
      {"ostrel::router::p=off,info", {"http info", "supervisor error", "routerx info"}},
      {"ostrel::supervisor=debug", {"supervisor debug", "supervisor error"}},
      {"trace,ostrel::routerx=off,ostrel::routerx=info", // the later of equals wins
       {"http info", "pool warn", "supervisor debug", "supervisor error", "routerx info"}},
      {" INFO , ostrel::router::pool=off,ostrel::supervisor=error",
       {"http info", "supervisor error", "routerx info"}}, // most specific prefix decides
      {"trace,ostrel=warn", {"pool warn", "supervisor error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter ? "OSTREL_LOG=\"" + *c.filter + "\"" : "OSTREL_LOG unset");
    std::vector<std::string> want;
    for (const auto& key : event_order)
      if (c.shown.count(key))
        want.push_back(event_lines.at(key));
    EXPECT_EQ(run("events", c.filter), want);
  }
}

// Before initialisation the level is info whatever OSTREL_LOG says. Here "error" would otherwise
// hide the info and warn lines.
TEST(Log, BehavesAsInfoBeforeInitialisation) {
  std::vector<std::string> want;
  for (const auto& key : {"http info", "pool warn", "supervisor error", "routerx info"})
    want.push_back(event_lines.at(key));
  EXPECT_EQ(run("uninitialised", "error"), want);
}

// The twice mode must print nothing and exit with status 1.
TEST(Log, SecondInitialisationIsRefused) {
  test::ChildProcess child = log_lines("twice", std::nullopt);
  EXPECT_TRUE(all_lines(child).empty());
  EXPECT_EQ(child.wait(10s), 1);
}

// Expects 1600 lines, each ending in a 6000-byte pad. Every line must start and end intact, and
// each (t, i) pair must appear exactly once, so no line is split, merged or lost.
TEST(Log, ConcurrentWritersProduceWholeLines) {
  const auto lines = run("threads", std::nullopt);
  ASSERT_EQ(lines.size(), 1600u);
  const std::string pad(6000, 'x');
  std::set<std::pair<int, int>> seen;
  const std::string head = " INFO ostrel::supervisor: worker line t=";
  const std::string tail = " pad=\"" + pad + "\"";
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line.substr(0, 120);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + head.size(), "%d i=%d", &t, &i), 2) << line.substr(0, 120);
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), 1600u);
}

// Runs in this process. The default filter drops debug, so the capture holds only the info line
// logged while it lives, and "before" comes too early to be kept. The expected suffix has two
// spaces: the stamp's trailing space followed by the padded level.
TEST(Log, CaptureKeepsFilteredLinesWhileAlive) {
  OSTREL_INFO("ostrel::test", "before");
  std::vector<std::string> lines;
  {
    Capture capture;
    OSTREL_INFO("ostrel::test", "kept", text("k", "v"));
    OSTREL_LOG(Level::Debug, "ostrel::test", "filtered out");
    lines = capture.lines();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("  INFO ostrel::test: kept k=\"v\"")) << lines[0];
}

} // namespace
} // namespace ostrel::log
