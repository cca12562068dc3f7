/*
 * Table tests of authorize_node's bearer-token check. The value must be "Bearer ", one space, then
 * the configured token byte for byte, taken from the first authorization entry only. Every refusal
 * is the same Unauthenticated status. A second test shows a tab inside the token is compared like
 * any byte, and that with no configured token any metadata passes.
 */
#include "router/gateway/router_gateway_service.hpp"

#include <gtest/gtest.h>

namespace ostrel::router::gateway {
namespace {

TEST(AuthorizeNodeTest, BearerTokenForms) {
  pool::RouterConfig config;
  config.node_token = "s3cret-token";
  struct Case {
    const char* name;
    grpc::Metadata metadata;
    bool passes;
  };
  // Only the first authorization entry decides; a matching later entry never rescues a bad first
  // one.
  const Case cases[] = {
      {"exact", {{"authorization", "Bearer s3cret-token"}}, true},
      {"first value decides",
       {{"authorization", "Bearer s3cret-token"}, {"authorization", "x"}},
       true},
      {"later value ignored",
       {{"authorization", "x"}, {"authorization", "Bearer s3cret-token"}},
       false},
      {"lower-case prefix", {{"authorization", "bearer s3cret-token"}}, false},
      {"two spaces", {{"authorization", "Bearer  s3cret-token"}}, false},
      {"trailing space", {{"authorization", "Bearer s3cret-token "}}, false},
      {"last character missing", {{"authorization", "Bearer s3cret-toke"}}, false},
      {"same length, last byte differs", {{"authorization", "Bearer s3cret-tokem"}}, false},
      {"token alone", {{"authorization", "s3cret-token"}}, false},
      {"prefix only", {{"authorization", "Bearer "}}, false},
      {"shorter than the prefix", {{"authorization", "Bear"}}, false},
      {"control byte", {{"authorization", "Bearer s3cret-token\x01"}}, false},
      {"non-ASCII byte", {{"authorization", "Bearer s3cret-tok\xc3\xa9"}}, false},
      {"missing key", {{"x-other", "Bearer s3cret-token"}}, false},
      {"no metadata", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = authorize_node(config, c.metadata);
    // An empty result means the call passes; otherwise it holds the status to refuse with.
    EXPECT_EQ(!refusal, c.passes);
    if (refusal) {
      // Every way of failing yields the same message.
      EXPECT_EQ(*refusal,
                grpc::make_status(grpc::Code::Unauthenticated, "invalid node bearer token"));
    }
  }
}

TEST(AuthorizeNodeTest, TabIsVisibleAndNoTokenMeansNoCheck) {
  pool::RouterConfig config;
  config.node_token = "a\tb";
  EXPECT_FALSE(authorize_node(config, {{"authorization", "Bearer a\tb"}}));
  // node_token is optional; once unset, even absent or malformed metadata passes.
  config.node_token.reset();
  EXPECT_FALSE(authorize_node(config, {}));
  EXPECT_FALSE(authorize_node(config, {{"authorization", "\x01garbage"}}));
}

} // namespace
} // namespace ostrel::router::gateway
