#include "router/http/app.hpp"

#include "lib/http/routes.hpp"
#include "router/gateway/router_gateway_service.hpp"
#include "router/http/execute_handler.hpp"
#include "router/http/health_handler.hpp"

namespace ostrel::router::http {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> counted_health(std::shared_ptr<pool::NodePool> pool,
                                     std::shared_ptr<OpenRequests> open,
                                     ostrel::http::Request& request,
                                     ostrel::http::Response& response) {
  auto entry = open->enter();
  co_await health_handler(std::move(pool), request, response);
}

asio::awaitable<void> counted_execute(std::shared_ptr<pool::NodePool> pool,
                                      std::shared_ptr<OpenRequests> open,
                                      ostrel::http::Request& request,
                                      ostrel::http::Response& response) {
  auto entry = open->enter();
  co_await execute_handler(std::move(pool), request, response);
}

} // namespace

ostrel::http::Handler app(std::shared_ptr<pool::NodePool> pool,
                          std::shared_ptr<OpenRequests> open) {
  ostrel::http::Routes routes;
  routes.add("GET", "/health",
             [pool, open](ostrel::http::Request& request, ostrel::http::Response& response) {
               return counted_health(pool, open, request, response);
             });
  routes.add("POST", "/execute",
             [pool, open](ostrel::http::Request& request, ostrel::http::Response& response) {
               return counted_execute(pool, open, request, response);
             });
  // The gateway's prefix routes, and the unimplemented answer as the fallback.
  gateway::gateway_routes(pool, routes);
  return routes.handler();
}

} // namespace ostrel::router::http
