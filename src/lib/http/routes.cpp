/*
 * Copies the routes registered on a Routes object into a fixed table and returns a handler that
 * dispatches each request against that copy. Dispatch tries the exact path first and then the
 * method within it. A HEAD request with no HEAD route falls back to the path's GET handler through
 * a wrapper that drops the body, and any other missing method gets 405. Paths with no exact entry
 * go to the prefix routes in the order they were added, then to the fallback, then to a bare 404.
 */
#include "lib/http/routes.hpp"

#include <memory>
#include <utility>

namespace asio = boost::asio;

namespace ostrel::http {
namespace {

// An immutable snapshot of the three Routes members. Dispatch reads only this snapshot, so a later
// add() never reaches a handler that is already running.
struct Table {
  std::map<std::string, std::vector<Routes::MethodRoute>, std::less<>> exact;
  std::vector<Routes::PrefixRoute> prefixes;
  Handler fallback;
};

// A GET handler's answer to HEAD: the status and headers go out, the body is dropped.
class HeadResponse final : public Response {
public:
  explicit HeadResponse(Response& inner) : inner_(inner) {}
  // Status and headers go through unchanged, with the last flag forced to true, the same value
  // that not_found and refuse_method pass for their bodiless answers.
  asio::awaitable<bool> write_head(unsigned status, Headers headers, bool) override {
    return inner_.write_head(status, std::move(headers), true);
  }
  // Each body chunk is dropped and reported as written while the peer is still there, so the GET
  // handler runs its usual course.
  asio::awaitable<bool> write_body(std::string) override { co_return !inner_.peer_gone(); }
  asio::awaitable<bool> finish(Headers) override { co_return !inner_.peer_gone(); }
  void abort() override { inner_.abort(); }
  asio::awaitable<void> wait_peer_gone() override { return inner_.wait_peer_gone(); }
  bool peer_gone() const override { return inner_.peer_gone(); }
  bool drain_expired() const override { return inner_.drain_expired(); }
  void on_peer_gone(std::function<void()> hook) override { inner_.on_peer_gone(std::move(hook)); }

private:
  Response& inner_;
};

// Linear scan that returns the first match. add() replaces the handler when a method repeats, so a
// path holds at most one route per method.
const Handler* find_method(const std::vector<Routes::MethodRoute>& routes,
                           std::string_view method) {
  for (const auto& route : routes) {
    if (route.method == method)
      return &route.handler;
  }
  return nullptr;
}

// Methods keep the order in which add() first saw them, with HEAD inserted right after GET when
// the path has no HEAD route of its own. For example, routes GET and POST give "GET, HEAD, POST",
// while GET, HEAD and POST give the same text without a doubled HEAD.
std::string allow_list(const std::vector<Routes::MethodRoute>& routes) {
  const bool has_head = find_method(routes, "HEAD") != nullptr;
  std::string allow;
  auto append = [&](std::string_view method) {
    if (!allow.empty())
      allow += ", ";
    allow += method;
  };
  for (const auto& route : routes) {
    append(route.method);
    if (route.method == "GET" && !has_head)
      append("HEAD");
  }
  return allow;
}

asio::awaitable<void> not_found(Request&, Response& response) {
  co_await response.write_head(404, {}, true);
}

// The GET handler, answered without a body. The table outlives the exchange: `get` stays.
asio::awaitable<void> run_as_head(const Handler& get, Request& request, Response& response) {
  HeadResponse head(response);
  co_await get(request, head);
}

asio::awaitable<void> refuse_method(std::string allow, Response& response) {
  Headers headers{Header{std::string("allow"), std::move(allow)}};
  co_await response.write_head(405, std::move(headers), true);
}

// Not a coroutine: the chosen handler's own coroutine is the one that runs. The table is
// held by the dispatching handler, which the connection keeps while its requests run.
asio::awaitable<void> dispatch(const Table& table, Request& request, Response& response) {
  if (auto found = table.exact.find(request.path); found != table.exact.end()) {
    const auto& routes = found->second;
    if (const auto* handler = find_method(routes, request.method))
      return (*handler)(request, response);
    // Reached only when the path has no explicit HEAD route, because an explicit one was matched
    // just above.
    if (request.method == "HEAD") {
      if (const auto* get = find_method(routes, "GET"))
        return run_as_head(*get, request, response);
    }
    return refuse_method(allow_list(routes), response);
  }
  for (const auto& route : table.prefixes) {
    // The path must be strictly longer than the prefix: with prefix "/a/", the path "/a/x" matches
    // and "/a/" itself does not.
    if (request.path.size() > route.prefix.size() && request.path.starts_with(route.prefix))
      return route.handler(request, response);
  }
  if (table.fallback)
    return table.fallback(request, response);
  return not_found(request, response);
}

} // namespace

// operator[] creates the path's entry on first use. A repeated method replaces only the handler,
// so that method keeps its place in the allow list.
void Routes::add(std::string method, std::string path, Handler handler) {
  auto& routes = exact_[std::move(path)];
  for (auto& route : routes) {
    if (route.method == method) {
      route.handler = std::move(handler);
      return;
    }
  }
  routes.push_back(MethodRoute{std::move(method), std::move(handler)});
}

void Routes::add_prefix(std::string prefix, Handler handler) {
  prefixes_.push_back(PrefixRoute{std::move(prefix), std::move(handler)});
}

void Routes::set_fallback(Handler handler) {
  fallback_ = std::move(handler);
}

Handler Routes::handler() const {
  // Every copy of the returned handler shares this one table, which lives as long as any copy
  // does.
  auto table = std::make_shared<const Table>(Table{exact_, prefixes_, fallback_});
  return
      [table](Request& request, Response& response) { return dispatch(*table, request, response); };
}

} // namespace ostrel::http
