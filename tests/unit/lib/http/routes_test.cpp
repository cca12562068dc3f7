/*
 * Tests how Routes dispatches requests. Each built handler runs to completion on its own
 * io_context against a response that records the status, headers, body and whether the stream
 * ended. Each answer handler tags its reply with an x-route header naming its registration, so the
 * tag shows which route answered. The cases cover exact method and path matches, HEAD served by a
 * GET route, 405 replies whose allow header lists methods in registration order, prefix routes,
 * the fallback, and a 404 when no fallback is set.
 */
#include "lib/http/routes.hpp"

#include <boost/asio.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace ostrel::http {
namespace {

// Returns a default BodyChunk on every read, since no handler here reads the request.
class EmptyBody final : public RequestBody {
public:
  asio::awaitable<BodyChunk> read(std::size_t) override { co_return BodyChunk{}; }
};

// Keeps what a handler sent, as a connection would put it on the wire.
class RecordedResponse final : public Response {
public:
  // Only the latest head is kept, and ended records whether the stream closed, either here or
  // later through finish. Every case checks that.
  asio::awaitable<bool> write_head(unsigned s, Headers h, bool end_stream) override {
    status = s;
    headers = std::move(h);
    ended = end_stream;
    co_return true;
  }
  // Appends, so several writes join in order. The HEAD cases expect this to stay empty even though
  // the GET handler writes "hello".
  asio::awaitable<bool> write_body(std::string bytes) override {
    body += bytes;
    co_return true;
  }
  asio::awaitable<bool> finish(Headers) override {
    ended = true;
    co_return true;
  }
  // The peer never goes away here, so these report nothing and never call the callback.
  void abort() override {}
  asio::awaitable<void> wait_peer_gone() override { co_return; }
  bool peer_gone() const override { return false; }
  void on_peer_gone(std::function<void()>) override {}

  unsigned status = 0;
  Headers headers;
  std::string body;
  bool ended = false;
};

// Always answers 200 with a content-length of 5, matching the "hello" body. The name is captured
// by value so the handler can outlive its argument.
Handler answer(std::string name) {
  return [name](Request&, Response& response) -> asio::awaitable<void> {
    Headers headers{Header{std::string("x-route"), name},
                    Header{std::string("content-length"), std::string("5")}};
    co_await response.write_head(200, std::move(headers));
    co_await response.write_body("hello");
    co_await response.finish();
  };
}

// Each call gets a fresh io_context, so no work carries over between cases. run_for returns once
// the detached coroutine is done, or after five seconds at most.
RecordedResponse call(const Handler& handler, std::string method, std::string path) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = std::make_unique<EmptyBody>();
  RecordedResponse response;
  asio::io_context io;
  asio::co_spawn(io, handler(request, response), asio::detached);
  io.run_for(5s);
  return response;
}

TEST(Routes, DispatchesByMethodAndPath) {
  Routes routes;
  routes.add("GET", "/health", answer("health"));
  routes.add("POST", "/execute", answer("execute"));
  routes.add("PUT", "/both", answer("both-put"));
  routes.add("GET", "/both", answer("both-get"));
  routes.add("HEAD", "/own-head", answer("own-head"));
  routes.add("GET", "/own-head", answer("own-head-get"));
  routes.add_prefix("/svc.Service/", answer("service"));
  routes.set_fallback(answer("fallback"));
  // The handler keeps the table as it stands now, so the route added after it is absent and GET
  // /late reaches the fallback.
  const auto handler = routes.handler();
  routes.add("GET", "/late", answer("late")); // not in the handler taken before

  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* route; // x-route, or the allow header for 405
    bool body;
  };
  // Matching is exact and case-sensitive: a trailing slash, different case or extra segment falls
  // through to the fallback. A prefix route needs at least one character after the prefix.
  const Case cases[] = {
      {"GET", "/health", 200, "health", true},
      {"HEAD", "/health", 200, "health", false},
      {"POST", "/health", 405, "GET, HEAD", false},
      {"DELETE", "/health", 405, "GET, HEAD", false},
      {"POST", "/execute", 200, "execute", true},
      {"GET", "/execute", 405, "POST", false},
      {"HEAD", "/execute", 405, "POST", false},
      {"DELETE", "/both", 405, "PUT, GET, HEAD", false},
      {"HEAD", "/both", 200, "both-get", false},
      {"HEAD", "/own-head", 200, "own-head", true},
      {"POST", "/own-head", 405, "HEAD, GET", false},
      {"POST", "/svc.Service/Method", 200, "service", true},
      {"GET", "/svc.Service/x", 200, "service", true},
      {"POST", "/svc.Service/", 200, "fallback", true}, // the prefix alone is not enough
      {"POST", "/svc.Service", 200, "fallback", true},
      {"GET", "/", 200, "fallback", true},
      {"GET", "/health/", 200, "fallback", true},
      {"GET", "/Health", 200, "fallback", true},
      {"GET", "/execute/more", 200, "fallback", true},
      {"GET", "/late", 200, "fallback", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto response = call(handler, c.method, c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(response.ended);
    const char* header = c.status == 405 ? "allow" : "x-route";
    EXPECT_EQ(first_header(response.headers, header).value_or("<none>"), c.route);
    EXPECT_EQ(response.body, c.body ? "hello" : "");
    if (c.status == 200 && !c.body && std::string_view(c.method) == "HEAD") {
      // HEAD keeps the GET answer's headers, its length included
      EXPECT_EQ(first_header(response.headers, "content-length").value_or(""), "5");
    }
  }
}

// Without set_fallback an unknown path gets a bare 404 that ends the stream and carries no body.
TEST(Routes, WithoutFallbackUnknownPathsGet404) {
  Routes routes;
  routes.add("GET", "/a", answer("a"));
  auto response = call(routes.handler(), "GET", "/b");
  EXPECT_EQ(response.status, 404u);
  EXPECT_TRUE(response.ended);
  EXPECT_TRUE(response.body.empty());
}

} // namespace
} // namespace ostrel::http
