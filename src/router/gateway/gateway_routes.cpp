/*
 * Builds one RouterGatewayService around the shared pool and mounts its gRPC dispatch on the
 * router's routes.
 */
#include "lib/http/routes.hpp"
#include "proto/router_gateway_server.hpp"
#include "router/gateway/router_gateway_service.hpp"

namespace ostrel::router::gateway {

void gateway_routes(std::shared_ptr<pool::NodePool> pool, ostrel::http::Routes& routes) {
  proto::mount_gateway(routes, std::make_shared<RouterGatewayService>(std::move(pool)));
}

} // namespace ostrel::router::gateway
