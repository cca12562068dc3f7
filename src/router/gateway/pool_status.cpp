/*
 * Maps each pool refusal kind to the gRPC status that ends the refused call: seven of the ten
 * kinds become INVALID_ARGUMENT, a superseded connection or a server instance mismatch
 * FAILED_PRECONDITION, and a duplicate slot ALREADY_EXISTS.
 */
#include "router/gateway/pool_status.hpp"

namespace ostrel::router::gateway {

grpc::Status pool_status(const pool::PoolError& error) {
  using Kind = pool::PoolErrorKind;
  // Shorthand for the INVALID_ARGUMENT answers, which differ only in their message.
  const auto invalid = [](std::string message) {
    return grpc::make_status(grpc::Code::InvalidArgument, std::move(message));
  };
  switch (error.kind) {
  case Kind::InvalidNodeId:
    // The only kind whose message comes from the refusal itself, so the pool's detail reaches the
    // peer unchanged.
    return invalid(error.detail);
  case Kind::NodeIdChanged:
    return invalid("control stream changed its node identifier");
  case Kind::MissingSupervisorInstance:
    return invalid("status is missing the supervisor instance identifier");
  case Kind::Superseded:
    // Refused because the connection's standing is gone rather than because the status is
    // malformed, hence FAILED_PRECONDITION.
    return grpc::make_status(grpc::Code::FailedPrecondition,
                             "supervisor connection was superseded or expired");
  case Kind::MissingServerInstance:
    return invalid("status is missing the server instance identifier");
  case Kind::InvalidWorkerCapacity:
    return invalid("status has invalid worker capacity");
  case Kind::StaleHealthSnapshot:
    return invalid("node reports a stale local health snapshot");
  case Kind::MissingSlotIdentity:
    return invalid("data hello is missing an instance or slot identifier");
  case Kind::ServerInstanceMismatch:
    return grpc::make_status(grpc::Code::FailedPrecondition,
                             "data slot does not match the current server instance");
  case Kind::DuplicateSlot:
    return grpc::make_status(grpc::Code::AlreadyExists,
                             "data slot identifier is already connected");
  }
  // Not reached: every kind is answered above, and -Wswitch names a new one.
  return grpc::make_status(grpc::Code::Internal, "unknown pool refusal");
}

} // namespace ostrel::router::gateway
