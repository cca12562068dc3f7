#pragma once
// The server side of the RouterGateway service: dispatch by exact path, the two
// bidirectional routes (compression refusal, message streams under the size limits,
// trailers-only errors) and the unimplemented answer for everything else.

#include "lib/http/exchange.hpp"
#include "proto/router_gateway.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace ostrel::http {
class Routes;
}

namespace ostrel::proto {

inline constexpr std::string_view GRPC_NEEDS_HTTP2 = "gRPC calls need HTTP/2\n";

class RouterGatewayServer {
public:
  explicit RouterGatewayServer(std::shared_ptr<RouterGateway> service,
                               std::optional<std::size_t> decode_limit = std::nullopt,
                               std::optional<std::size_t> encode_limit = std::nullopt);

  // Always answers, in gRPC form with HTTP status 200; the two methods called over HTTP/1.x
  // are not run and get 505 with GRPC_NEEDS_HTTP2 as the body.
  boost::asio::awaitable<void> call(http::Request& request, http::Response& response) const;
  boost::asio::awaitable<void> connect_supervisor_route(http::Request& request,
                                                        http::Response& response) const;
  boost::asio::awaitable<void> connect_slot_route(http::Request& request,
                                                  http::Response& response) const;

  // The operations, called on the shared implementation.
  boost::asio::awaitable<grpc::CallResult<SupervisorAck>>
  connect_supervisor_call(grpc::ServerCall<SupervisorStatus> call) const;
  boost::asio::awaitable<grpc::CallResult<SlotFrame>>
  connect_slot_call(grpc::ServerCall<SlotFrame> call) const;

  // grpc-status 12, content-type application/grpc, no body and no trailers.
  static boost::asio::awaitable<void> unimplemented(http::Request& request,
                                                    http::Response& response);

private:
  std::shared_ptr<RouterGateway> service_;
  std::optional<std::size_t> decode_limit_;
  std::optional<std::size_t> encode_limit_;
};

// The UNIMPLEMENTED status for a request compressed with `encoding`, or nullopt when the
// request is not compressed.
std::optional<grpc::Status> refuse_compression(const http::Headers& headers);

// Mounts the service for every method and every path under the service prefix (at least
// one byte after it), decode and encode limits GRPC_MESSAGE_LIMIT, and makes the
// unimplemented answer the fallback of `routes`.
void mount_gateway(http::Routes& routes, std::shared_ptr<RouterGateway> service);

} // namespace ostrel::proto
