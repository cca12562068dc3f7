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

// The first "x-ostrel-node" value when it is plain text and a valid node identifier;
// nothing otherwise (never an error).
std::optional<std::string> preferred_node(const ostrel::http::Headers& headers);

// The headers that go to the Ostrel Server, in order: the forwarded ones, "x-request-id",
// then "content-length" when a length is declared.
ostrel::http::Headers request_head_headers(const ostrel::http::Headers& headers,
                                           const std::string& request_id,
                                           std::optional<std::uint64_t> declared);

} // namespace ostrel::router::http
