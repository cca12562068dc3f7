/*
 * Checks `refuse_compression` against a header table. A missing or exactly "identity"
 * grpc-encoding is accepted. Any other value is refused as Unimplemented with grpc-accept-encoding
 * identity, and the value is quoted in the message.
 */
#include "proto/router_gateway_server.hpp"

#include <gtest/gtest.h>

namespace ostrel::proto {
namespace {

TEST(RefuseCompression, Table) {
  struct Case {
    http::Headers headers;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"grpc-encoding", "identity"}}, std::nullopt},
      {{{"grpc-encoding", "gzip"}}, "Content is compressed with `gzip` which isn't supported"},
      {{{"grpc-encoding", "Identity"}},
       "Content is compressed with `Identity` which isn't supported"},
      {{{"grpc-encoding", "d\xC3\xA9"}},
       "Content is compressed with `d\xC3\xA9` which isn't supported"},
      {{{"grpc-encoding", "x\xFF\"y"}},
       "Content is compressed with `b\"x\\xff\\\"y\"` which isn't supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.value_or("accepted"));
    const auto refused = refuse_compression(c.headers);
    ASSERT_EQ(refused.has_value(), c.message.has_value());
    if (!refused)
      continue;
    EXPECT_EQ(refused->code, grpc::Code::Unimplemented);
    EXPECT_EQ(refused->message, *c.message);
    EXPECT_EQ(refused->metadata, (grpc::Metadata{{"grpc-accept-encoding", "identity"}}));
  }
}

} // namespace
} // namespace ostrel::proto
