/*
 * Tests RequestTrace, the per-request record that writes one request_finished log line when its
 * last owner lets go, and the whole_millis helper that turns time spans into milliseconds. A
 * log::Capture collects the log output during each test. finished_lines filters that output down
 * to request_finished events, so the tests can count them and match their fields with regexes. One
 * test shares a trace between two threads to show that byte counters add up exactly and that only
 * the final release logs.
 */
#include "lib/log.hpp"
#include "router/http/request_trace.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace ostrel::router::http {
namespace {

// Keeps only the request_finished lines, so other log output cannot change the counts the tests
// assert.
std::vector<std::string> finished_lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.find("request_finished") != std::string::npos)
      out.push_back(line);
  }
  return out;
}

TEST(RequestTrace, IdentifierIsLowerCaseVersion4) {
  const auto a = RequestTrace::create();
  const auto b = RequestTrace::create();
  // Version-4 UUID shape: the version nibble is 4, the variant nibble is 8 to b, and the hex is
  // lower case only.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string id(a->request_id());
  EXPECT_TRUE(std::regex_match(id, v4)) << id;
  EXPECT_NE(a->request_id(), b->request_id());
}

TEST(RequestTrace, LastOfThreeHoldersLogsOnceWithAllFields) {
  log::Capture capture;
  // Three shared_ptr owners stand for the handler, the body upload task and the response relay;
  // the line must appear once, when the last one is released.
  auto handler = std::make_shared<RequestTrace>("rid-1");
  auto body_task = handler;
  auto relay = handler;
  const auto t0 = std::chrono::steady_clock::now();
  handler->start_queue_wait(t0);
  // A 7.999 ms wait must show as queue_wait_ms=7, because fractions of a millisecond are
  // truncated, not rounded.
  handler->end_queue_wait(t0 + std::chrono::microseconds(7'999));
  handler->set_node("node-a");
  handler->set_http_status(200);
  // The upload thread adds its bytes while the relay adds its own. The exact totals of 3000 (1000
  // × 3) and 5000 (1000 × 5) require that no increment is lost.
  std::thread uploader([task = std::move(body_task)]() mutable {
    for (int i = 0; i < 1000; ++i)
      task->add_request_bytes(3);
    task.reset();
  });
  for (int i = 0; i < 1000; ++i)
    relay->add_response_bytes(5);
  relay->set_finish_reason(finish::completed);
  handler.reset();
  uploader.join();
  // Two of the three owners are gone, yet nothing has been logged.
  EXPECT_TRUE(finished_lines(capture).empty());
  relay.reset();
  const auto lines = finished_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  const std::regex expected(
      R"(.*  INFO ostrel::router::http: request_finished request_id="rid-1" node="node-a" )"
      R"(http_status=200 queue_wait_ms=7 duration_ms=\d+ request_bytes=3000 )"
      R"(response_bytes=5000 finish_reason="completed")");
  EXPECT_TRUE(std::regex_match(lines[0], expected)) << lines[0];
}

TEST(RequestTrace, EndedWhileQueuedReportsTimeWaitedSoFar) {
  log::Capture capture;
  {
    RequestTrace trace("rid-2");
    // The wait start is backdated by 1500 ms and the trace is destroyed without ending the wait.
    // The wait is then measured up to destruction, and the unset fields log as an empty node,
    // status 0, zero bytes and finish_reason client_disconnected.
    trace.start_queue_wait(std::chrono::steady_clock::now() - std::chrono::milliseconds(1500));
  }
  const auto lines = finished_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  const std::regex expected(R"(.*request_id="rid-2" node="" http_status=0 queue_wait_ms=(\d+) )"
                            R"(duration_ms=\d+ request_bytes=0 response_bytes=0 )"
                            R"(finish_reason="client_disconnected")");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, expected)) << lines[0];
  EXPECT_GE(std::stoull(match[1].str()), 1500u);
}

TEST(RequestTrace, WholeMillisDropsFractions) {
  const auto t = std::chrono::steady_clock::now();
  // 999,999 ns is just under 1 ms and gives 0. 2,000,000,001 ns gives 2000. An end before the
  // start gives 0 instead of wrapping the unsigned result.
  EXPECT_EQ(whole_millis(t, t + std::chrono::nanoseconds(999'999)), 0u);
  EXPECT_EQ(whole_millis(t, t + std::chrono::nanoseconds(2'000'000'001)), 2000u);
  EXPECT_EQ(whole_millis(t, t - std::chrono::seconds(1)), 0u);
}

} // namespace
} // namespace ostrel::router::http
