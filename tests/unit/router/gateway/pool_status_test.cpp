#include "router/gateway/pool_status.hpp"

#include <gtest/gtest.h>

namespace ostrel::router::gateway {
namespace {

using pool::PoolError;
using pool::PoolErrorKind;

// Every refusal of the pool, as the node or the Ostrel Server is told it. The integration
// tests of both gateway methods check the ones a peer can meet through a real call.
TEST(PoolStatusTest, EveryRefusalHasItsCodeAndMessage) {
  struct Case {
    PoolError error;
    grpc::Code code;
    std::string message;
  };
  const auto invalid = grpc::Code::InvalidArgument;
  const Case cases[] = {
      {{PoolErrorKind::InvalidNodeId, "invalid node identifier \"a b\""},
       invalid,
       "invalid node identifier \"a b\""},
      {{PoolErrorKind::NodeIdChanged, {}}, invalid, "control stream changed its node identifier"},
      {{PoolErrorKind::MissingSupervisorInstance, {}},
       invalid,
       "status is missing the supervisor instance identifier"},
      {{PoolErrorKind::Superseded, {}},
       grpc::Code::FailedPrecondition,
       "supervisor connection was superseded or expired"},
      {{PoolErrorKind::MissingServerInstance, {}},
       invalid,
       "status is missing the server instance identifier"},
      {{PoolErrorKind::InvalidWorkerCapacity, {}}, invalid, "status has invalid worker capacity"},
      {{PoolErrorKind::StaleHealthSnapshot, {}},
       invalid,
       "node reports a stale local health snapshot"},
      {{PoolErrorKind::MissingSlotIdentity, {}},
       invalid,
       "data hello is missing an instance or slot identifier"},
      {{PoolErrorKind::ServerInstanceMismatch, {}},
       grpc::Code::FailedPrecondition,
       "data slot does not match the current server instance"},
      {{PoolErrorKind::DuplicateSlot, {}},
       grpc::Code::AlreadyExists,
       "data slot identifier is already connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(pool_status(c.error), grpc::make_status(c.code, c.message));
  }
}

} // namespace
} // namespace ostrel::router::gateway
