#pragma once
// POST /execute: admission to a data slot, the tunnelled request and the relayed answer.

#include "lib/http/exchange.hpp"
#include "router/pool/node_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::router::http {

// Runs on the connection's strand. Answers with the Ostrel Server's streamed response or
// the router's JSON error; a client that goes away at any wait releases its queue permit,
// lease and trace at once.
boost::asio::awaitable<void> execute_handler(std::shared_ptr<pool::NodePool> pool,
                                             ostrel::http::Request& request,
                                             ostrel::http::Response& response);

} // namespace ostrel::router::http
