#pragma once
// GET /health: the cohort's state as JSON, 200 when it can take requests, else 503.

#include "lib/http/exchange.hpp"
#include "router/http/health_document.hpp"
#include "router/http/open_requests.hpp"
#include "router/pool/node_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace ostrel::router::http {

// The pool's health figures with the router's identity and start time.
HealthSnapshot take_health_snapshot(pool::NodePool& pool);

boost::asio::awaitable<void> health_handler(std::shared_ptr<pool::NodePool> pool,
                                            OpenRequests::Entry counted,
                                            ostrel::http::Request& request,
                                            ostrel::http::Response& response);

} // namespace ostrel::router::http
