#pragma once
// The router's one HTTP application: GET/HEAD /health, POST /execute and the gRPC service
// RouterGateway; every other path gets the gRPC unimplemented answer.

#include "lib/http/exchange.hpp"
#include "lib/http/server.hpp"
#include "router/http/open_requests.hpp"
#include "router/pool/node_pool.hpp"

#include <memory>

namespace ostrel::router::http {

// `open` counts the /execute and /health requests in progress.
ostrel::http::Handler app(std::shared_ptr<pool::NodePool> pool,
                          std::shared_ptr<OpenRequests> open = OpenRequests::create());

// The router's stop, once asked for: the server drains, and once no request of `open` is
// left the nodes' long-lived streams, which only their peers would end, are cut.
boost::asio::awaitable<void> drain_router(std::shared_ptr<ostrel::http::Server> server,
                                          std::shared_ptr<OpenRequests> open);

} // namespace ostrel::router::http
