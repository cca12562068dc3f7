/*
 * Answers GET /health by copying the pool's figures and the router's identity into a snapshot,
 * rendering it as compact JSON and writing it with status 200 when the snapshot's ok flag is set,
 * 503 otherwise.
 */
#include "router/http/health_handler.hpp"

namespace ostrel::router::http {

HealthSnapshot take_health_snapshot(pool::NodePool& pool) {
  HealthSnapshot snapshot{pool.health_figures(), pool.instance_id(), pool.started_at()};
  return snapshot;
}

boost::asio::awaitable<void> health_handler(std::shared_ptr<pool::NodePool> pool,
                                            OpenRequests::Entry /*counted*/, ostrel::http::Request&,
                                            ostrel::http::Response& response) {
  const HealthSnapshot snapshot = take_health_snapshot(*pool);
  // The snapshot already holds all the body needs, so the pool reference is dropped before any
  // write can suspend on a slow client.
  pool.reset();
  std::string body = health_document(snapshot);
  ostrel::http::Headers headers{{"content-type", "application/json"},
                                {"content-length", std::to_string(body.size())}};
  const bool head_written =
      co_await response.write_head(snapshot.ok ? 200 : 503, std::move(headers));
  // A failed head or body write ends the handler without calling finish.
  if (!head_written)
    co_return;
  const bool body_written = co_await response.write_body(std::move(body));
  if (!body_written)
    co_return;
  co_await response.finish();
}

} // namespace ostrel::router::http
