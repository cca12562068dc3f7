/*
 * Tests RouterConfig::validate, NodePool::create, max_status_age_millis and the node-table helpers
 * ensure_node and rebuild_node_index. The validation table changes a default config in one or more
 * ways and expects either acceptance or a lib::Error with an exact message. Cases that break two
 * rules at once pin down which check runs first.
 */
#include "lib/error.hpp"
#include "router/pool/node_pool.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <regex>

namespace ostrel::router::pool {
namespace {

struct ConfigCase {
  const char* name;
  std::function<void(RouterConfig&)> change;
  const char* error; // nullptr: accepted
};

TEST(RouterConfigTest, ValidateChecksInOrder) {
  // The order shown is: status intervals, then thresholds, retention, request bytes, token and
  // queue size. Retention must be strictly longer than the maximum status age, compared down to
  // nanoseconds, so {5, 1} against {5, 0} passes. A token of one space passes; only an empty one
  // is refused. A zero queue with a zero wait is allowed.
  const ConfigCase cases[] = {
      {"defaults", [](RouterConfig&) {}, nullptr},
      {"zero interval and thresholds",
       [](RouterConfig& c) {
         c.status_check_interval = {0, 0};
         c.unhealthy_threshold = 0;
         c.recovery_threshold = 0;
       },
       "status intervals must be positive"},
      {"zero max status age",
       [](RouterConfig& c) {
         c.max_status_age = {0, 0};
       },
       "status intervals must be positive"},
      {"zero recovery threshold", [](RouterConfig& c) { c.recovery_threshold = 0; },
       "health thresholds must be positive"},
      {"zero unhealthy threshold and retention too short",
       [](RouterConfig& c) {
         c.unhealthy_threshold = 0;
         c.node_retention = c.max_status_age;
       },
       "health thresholds must be positive"},
      {"retention equal to max status age",
       [](RouterConfig& c) {
         c.node_retention = {5, 0};
       },
       "node retention must exceed maximum status age"},
      {"retention shorter in nanoseconds",
       [](RouterConfig& c) {
         c.max_status_age = {5, 2};
         c.node_retention = {5, 1};
       },
       "node retention must exceed maximum status age"},
      {"retention one nanosecond longer",
       [](RouterConfig& c) {
         c.node_retention = {5, 1};
       },
       nullptr},
      {"zero request bytes and empty token",
       [](RouterConfig& c) {
         c.max_request_bytes = 0;
         c.node_token = "";
       },
       "max request bytes must be positive"},
      {"empty token", [](RouterConfig& c) { c.node_token = ""; }, "node token cannot be empty"},
      {"token", [](RouterConfig& c) { c.node_token = " "; }, nullptr},
      {"zero queue and zero wait",
       [](RouterConfig& c) {
         c.max_queued_requests = 0;
         c.queue_wait_timeout = {0, 0};
       },
       nullptr},
      {"largest queue", [](RouterConfig& c) { c.max_queued_requests = MAX_QUEUED_REQUESTS_LIMIT; },
       nullptr},
      {"queue beyond the semaphore",
       [](RouterConfig& c) { c.max_queued_requests = MAX_QUEUED_REQUESTS_LIMIT + 1; },
       "max queued requests must not exceed 2305843009213693951"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterConfig config;
    c.change(config);
    // Accepted cases must not throw. Refused ones must throw lib::Error with exactly the expected
    // text; no throw at all counts as a failure.
    if (!c.error) {
      EXPECT_NO_THROW(config.validate());
      continue;
    }
    try {
      config.validate();
      ADD_FAILURE() << "accepted";
    } catch (const lib::Error& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

TEST(NodePoolTest, CreateRefusesInvalidConfigAndFillsIdentity) {
  RouterConfig bad;
  bad.node_token = "";
  // create runs the same validation and throws before building a pool.
  EXPECT_THROW(NodePool::create(bad), lib::Error);

  RouterConfig config;
  config.max_queued_requests = 7;
  auto pool = NodePool::create(config);
  // Each pool gets its own version-4 UUID instance id and a UTC start time with microseconds. The
  // queue capacity equals max_queued_requests.
  EXPECT_TRUE(std::regex_match(
      pool->instance_id(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(
      std::regex_match(pool->started_at(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << pool->started_at();
  EXPECT_EQ(pool->queue()->capacity(), 7u);
  EXPECT_NE(NodePool::create(config)->instance_id(), pool->instance_id());
}

TEST(NodePoolTest, MaxStatusAgeMillisRoundsDownAndSaturates) {
  RouterConfig config;
  // 2 s + 500,999,999 ns is 2500.999999 ms, and the fraction is dropped to give 2500.
  config.max_status_age = {2, 500'999'999};
  EXPECT_EQ(max_status_age_millis(config), 2500u);
  // UINT64_MAX / 1000 seconds plus almost a whole second would exceed 64 bits in milliseconds, so
  // the result is clamped to UINT64_MAX, as it is for UINT64_MAX seconds.
  config.max_status_age = {UINT64_MAX / 1000, 999'999'999};
  EXPECT_EQ(max_status_age_millis(config), UINT64_MAX);
  config.max_status_age = {UINT64_MAX, 0};
  EXPECT_EQ(max_status_age_millis(config), UINT64_MAX);
}

TEST(NodeIndexTest, EnsureNodeAppendsOnceAndRebuildFollowsTheTable) {
  PoolState state;
  const Instant created = Instant{} + std::chrono::seconds(42);
  // ensure_node returns the index of the entry, appending a new name at the end.
  EXPECT_EQ(ensure_node(state, "a", created), 0u);
  EXPECT_EQ(ensure_node(state, "b", created), 1u);
  state.nodes[0].worker_count = 9;
  // A name already present returns its index and leaves its fields alone: worker_count and
  // detached_since stay as they were.
  EXPECT_EQ(ensure_node(state, "a", created + std::chrono::seconds(1)), 0u);
  ASSERT_EQ(state.nodes.size(), 2u);
  EXPECT_EQ(state.nodes[0].worker_count, 9u);
  EXPECT_EQ(state.nodes[0].detached_since, created);
  // A new entry starts as New, with no status time and no control connection.
  EXPECT_EQ(state.nodes[1].state, NodeState::New);
  EXPECT_FALSE(state.nodes[1].last_status_at);
  EXPECT_FALSE(state.nodes[1].control_connection_id);

  ensure_node(state, "c", created);
  state.nodes.erase(state.nodes.begin() + 1);
  // After b is erased, c moves to index 1, and the rebuilt index follows the vector's positions.
  const auto index = rebuild_node_index(state.nodes);
  EXPECT_EQ(index, (std::unordered_map<std::string, std::size_t>{{"a", 0}, {"c", 1}}));
}

} // namespace
} // namespace ostrel::router::pool
