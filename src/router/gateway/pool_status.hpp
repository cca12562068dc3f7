#pragma once
// How a pool refusal reaches a node or an Ostrel Server: the status that ends its call.

#include "proto/grpc/status.hpp"
#include "router/pool/pool_error.hpp"

namespace ostrel::router::gateway {

grpc::Status pool_status(const pool::PoolError& error);

} // namespace ostrel::router::gateway
