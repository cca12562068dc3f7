#pragma once
// POST /execute: admission to a data slot, the tunnelled request and the relayed answer.

#include "lib/http/exchange.hpp"
#include "router/http/open_requests.hpp"
#include "router/pool/node_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::router::http {

// Runs on the connection's strand. Answers with the Ostrel Server's streamed response or
// the router's JSON error; a client that goes away at any wait releases its queue permit,
// lease and trace at once. `counted` keeps the request among those in progress until it ends.
boost::asio::awaitable<void> execute_handler(std::shared_ptr<pool::NodePool> pool,
                                             OpenRequests::Entry counted,
                                             ostrel::http::Request& request,
                                             ostrel::http::Response& response);

} // namespace ostrel::router::http
