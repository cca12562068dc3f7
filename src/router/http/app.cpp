#include "router/http/app.hpp"

#include "lib/http/routes.hpp"
#include "router/gateway/router_gateway_service.hpp"
#include "router/http/execute_handler.hpp"
#include "router/http/health_handler.hpp"

namespace ostrel::router::http {

namespace asio = boost::asio;

namespace {

using PoolHandler = asio::awaitable<void> (*)(std::shared_ptr<pool::NodePool>, OpenRequests::Entry,
                                              ostrel::http::Request&, ostrel::http::Response&);

// The route, counted among the requests in progress while it runs: the handler's coroutine
// holds the entry, so no coroutine of its own wraps it. (The coroutine takes its state as
// parameters: a capturing lambda coroutine would depend on the closure's life.)
ostrel::http::Handler counted(PoolHandler handler, std::shared_ptr<pool::NodePool> pool,
                              std::shared_ptr<OpenRequests> open) {
  return [handler, pool, open](ostrel::http::Request& request, ostrel::http::Response& response) {
    return handler(pool, open->enter(), request, response);
  };
}

} // namespace

ostrel::http::Handler app(std::shared_ptr<pool::NodePool> pool,
                          std::shared_ptr<OpenRequests> open) {
  ostrel::http::Routes routes;
  routes.add("GET", "/health", counted(health_handler, pool, open));
  routes.add("POST", "/execute", counted(execute_handler, pool, open));
  // The gateway's prefix routes, and the unimplemented answer as the fallback.
  gateway::gateway_routes(pool, routes);
  return routes.handler();
}

asio::awaitable<void> drain_router(std::shared_ptr<ostrel::http::Server> server,
                                   std::shared_ptr<OpenRequests> open) {
  server->stop();
  co_await open->none();
  server->cut();
}

} // namespace ostrel::router::http
