#include "router/http/app.hpp"

#include "lib/http/routes.hpp"
#include "router/gateway/router_gateway_service.hpp"
#include "router/http/execute_handler.hpp"
#include "router/http/health_handler.hpp"

namespace ostrel::router::http {

ostrel::http::Handler app(std::shared_ptr<pool::NodePool> pool) {
  ostrel::http::Routes routes;
  routes.add("GET", "/health",
             [pool](ostrel::http::Request& request, ostrel::http::Response& response) {
               return health_handler(pool, request, response);
             });
  routes.add("POST", "/execute",
             [pool](ostrel::http::Request& request, ostrel::http::Response& response) {
               return execute_handler(pool, request, response);
             });
  // The gateway's prefix routes, and the unimplemented answer as the fallback.
  gateway::gateway_routes(pool, routes);
  return routes.handler();
}

} // namespace ostrel::router::http
