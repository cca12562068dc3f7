/*
 * Tests parse_health, which turns a JSON health answer into a SupervisorStatus or throws
 * lib::Error naming the member that failed. valid builds a passing answer, and outcome reduces one
 * parse to "ok" or the error text. The table edits members of a valid answer, and cases with two
 * faults show which check wins.
 */
#include "lib/error.hpp"
#include "supervisor/health.hpp"

#include <gtest/gtest.h>

namespace ostrel::supervisor {
namespace {

using nlohmann::json;

// The unrelated "extra" member shows that unknown members are accepted.
json valid() {
  return json::parse(R"({"status": "ok", "instance_id": "i-1", "worker_count": 4,
                         "busy_workers": 1, "target": {"model": "m"},
                         "versions": {"app": "1.2"}, "extra": [1, 2]})");
}

std::string outcome(const json& value) {
  try {
    (void)parse_health(value);
    return "ok";
  } catch (const lib::Error& error) {
    return error.what();
  }
}

// Paired faults show instance_id is checked before worker_count and target before versions.
// worker_count must be a JSON unsigned integer above zero: 2.0, 1e2, a string, a negative and 2^64
// all fail, while 2^64 - 1 passes. busy_workers must be an integer from 0 up to worker_count, and
// -0 and 1.0 are rejected.
TEST(ParseHealth, ChecksMembersInOrderAndStopsAtTheFirstFailure) {
  // Each case replaces members of a valid answer (text "-" removes the member).
  const struct {
    std::vector<std::pair<const char*, const char*>> changes;
    // Either "ok" or the exact error message expected.
    const char* expected;
  } cases[] = {
      {{}, "ok"},
      {{{"status", "\"OK\""}}, "health response status is not ok"},
      {{{"status", "-"}}, "health response status is not ok"},
      {{{"status", "true"}}, "health response status is not ok"},
      {{{"instance_id", "\"\""}, {"worker_count", "0"}}, "health response has invalid instance_id"},
      {{{"instance_id", "7"}}, "health response has invalid instance_id"},
      {{{"instance_id", "-"}}, "health response has invalid instance_id"},
      {{{"worker_count", "0"}}, "worker status has invalid worker_count"},
      {{{"worker_count", "2.0"}}, "worker status has invalid worker_count"},
      {{{"worker_count", "-1"}}, "worker status has invalid worker_count"},
      {{{"worker_count", "1e2"}}, "worker status has invalid worker_count"},
      {{{"worker_count", "\"4\""}}, "worker status has invalid worker_count"},
      {{{"worker_count", "18446744073709551616"}}, "worker status has invalid worker_count"},
      {{{"worker_count", "-"}}, "worker status has invalid worker_count"},
      {{{"worker_count", "18446744073709551615"}, {"busy_workers", "18446744073709551615"}}, "ok"},
      {{{"busy_workers", "4"}}, "ok"},
      {{{"busy_workers", "0"}}, "ok"},
      {{{"busy_workers", "5"}}, "worker status has invalid busy_workers"},
      {{{"busy_workers", "1.0"}}, "worker status has invalid busy_workers"},
      {{{"busy_workers", "-0"}}, "worker status has invalid busy_workers"},
      {{{"busy_workers", "-"}}, "worker status has invalid busy_workers"},
      {{{"target", "-"}}, "health response has invalid target"},
      {{{"target", "null"}}, "health response has invalid target"},
      {{{"target", "{\"model\": 1}"}}, "health response has invalid target"},
      {{{"target", "[]"}}, "health response has invalid target"},
      {{{"target", "{\"model\": 1}"}, {"versions", "3"}}, "health response has invalid target"},
      {{{"versions", "{\"app\": null}"}}, "health response has invalid versions"},
      {{{"target", "{}"}, {"versions", "{}"}}, "ok"},
  };
  for (const auto& c : cases) {
    json value = valid();
    std::string trace;
    // The trace collects each edit as name=text so a failing case can be told apart.
    for (const auto& [name, text] : c.changes) {
      trace += std::string(name) + "=" + text + " ";
      // "-" erases the member; any other text is parsed as JSON and replaces the member's value.
      if (std::string_view(text) == "-")
        value.erase(name);
      else
        value[name] = json::parse(text);
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(outcome(value), c.expected);
  }
  // A top-level value that is not an object fails before any member is looked at, even the text
  // "ok".
  EXPECT_EQ(outcome(json::parse("[]")), "health response is not an object");
  EXPECT_EQ(outcome(json::parse("\"ok\"")), "health response is not an object");
}

TEST(ParseHealth, APassingAnswerGivesAHealthyStatusWithItsValues) {
  // A passing answer yields server_healthy set to true, with the instance id, counts, target and
  // versions of the answer.
  const proto::SupervisorStatus status = parse_health(valid());
  proto::SupervisorStatus expected;
  expected.server_healthy = true;
  expected.server_instance_id = "i-1";
  expected.worker_count = 4;
  expected.busy_workers = 1;
  expected.target = {{"model", "m"}};
  expected.versions = {{"app", "1.2"}};
  EXPECT_EQ(status, expected);
}

} // namespace
} // namespace ostrel::supervisor
