/*
 * health_document renders a HealthSnapshot as JSON with keys in sorted order. gpu_count is null in
 * both cases shown, and status is "ok" or "unavailable" depending on s.ok. Map entries are ordered
 * by key bytes and strings are escaped.
 */
#include "router/http/health_document.hpp"

#include <gtest/gtest.h>

namespace ostrel::router::http {
namespace {

// A default snapshot gives zero load counters, empty maps and the status "unavailable".
TEST(HealthDocument, EmptyPool) {
  HealthSnapshot s;
  s.instance_id = "iid";
  s.started_at = "2026-12-14T17:26:21.000000Z";
  EXPECT_EQ(health_document(s),
            R"({"gpu_count":null,"instance_id":"iid","load":{"request_capacity":0,)"
            R"("requests_in_progress":0,"requests_waiting":0},)"
            R"("started_at":"2026-12-14T17:26:21.000000Z","status":"unavailable",)"
            R"("target":{},"versions":{}})");
}

// Keys sort by byte: 'B' 0x42, '_' 0x5F, 'a', 'b', then the C3 lead byte of the two-byte key. The
// 64-bit maximum prints in full, and quotes in values are escaped.
TEST(HealthDocument, MapsInByteOrderAndLargeCounters) {
  HealthSnapshot s;
  s.ok = true;
  s.request_capacity = 2;
  s.requests_in_progress = 18446744073709551615ull;
  s.requests_waiting = 3;
  s.instance_id = "i";
  s.started_at = "t";
  s.target = {{"b", "2"}, {"B", "upper"}, {"a", "1"}, {"\xc3\xa9", "e"}, {"_", "u"}};
  s.versions = {{"z", "\"quoted\""}, {"y", "y"}};
  EXPECT_EQ(health_document(s),
            R"({"gpu_count":null,"instance_id":"i","load":{"request_capacity":2,)"
            R"("requests_in_progress":18446744073709551615,"requests_waiting":3},)"
            R"("started_at":"t","status":"ok",)"
            R"("target":{"B":"upper","_":"u","a":"1","b":"2","é":"e"},)"
            R"("versions":{"y":"y","z":"\"quoted\""}})");
}

} // namespace
} // namespace ostrel::router::http
