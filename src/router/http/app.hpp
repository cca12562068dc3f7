#pragma once
// The router's one HTTP application: GET/HEAD /health, POST /execute and the gRPC service
// RouterGateway; every other path gets the gRPC unimplemented answer.

#include "lib/http/exchange.hpp"
#include "router/http/open_requests.hpp"
#include "router/pool/node_pool.hpp"

#include <memory>

namespace ostrel::router::http {

// `open` counts the /execute and /health requests in progress.
ostrel::http::Handler app(std::shared_ptr<pool::NodePool> pool,
                          std::shared_ptr<OpenRequests> open = OpenRequests::create());

} // namespace ostrel::router::http
