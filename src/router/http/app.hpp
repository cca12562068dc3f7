#pragma once
// The router's one HTTP application: GET/HEAD /health, POST /execute and the gRPC service
// RouterGateway; every other path gets the gRPC unimplemented answer.

#include "lib/http/exchange.hpp"
#include "router/pool/node_pool.hpp"

#include <memory>

namespace ostrel::router::http {

ostrel::http::Handler app(std::shared_ptr<pool::NodePool> pool);

} // namespace ostrel::router::http
