// The listener end to end: real sockets on loopback, curl over HTTP/1.1 and HTTP/2.
#include "harness.hpp"
#include "lib/error.hpp"
#include "lib/http/routes.hpp"
#include "lib/http/sniff.hpp"
#include "lib/log.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <thread>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace ostrel::http {
namespace {

using test::RawClient;
using test::run_command;
using test::RunningServer;

// Plain functions: braced lists stay out of co_await (ARCHITECTURE.md, "g++ 12 and co_await").
Headers headers_of(const char* name, const std::string& value) {
  return Headers{Header{name, value}};
}
Headers headers_of(const char* name, const std::string& value, const char* name2,
                   const std::string& value2) {
  return Headers{Header{name, value}, Header{name2, value2}};
}

// What the test routes share with the tests.
struct Probe {
  std::atomic<std::uint64_t> produced{0};
  std::atomic<bool> producer_done{false};
  std::atomic<bool> gate_entered{false};
  DrainSignal gate;
};

asio::awaitable<void> echo(Request& request, Response& response) {
  Headers headers;
  if (auto length = first_header(request.headers, "content-length")) {
    if (auto value = parse_content_length(*length))
      headers = headers_of("content-length", std::to_string(*value));
  }
  if (!co_await response.write_head(200, std::move(headers)))
    co_return;
  for (;;) {
    auto chunk = co_await request.body->read(256 * 1024);
    if (chunk.kind == BodyChunk::Kind::End)
      break;
    if (chunk.kind == BodyChunk::Kind::Error) {
      response.abort();
      co_return;
    }
    if (!co_await response.write_body(std::move(chunk.bytes)))
      co_return;
  }
  co_await response.finish();
}

asio::awaitable<void> hello(Request&, Response& response) {
  co_await response.write_head(200, headers_of("content-length", "5", "x-kind", "hello"));
  co_await response.write_body("hello");
  co_await response.finish();
}

// Answers with the status named by the query and tries to send a body with it.
asio::awaitable<void> status(Request& request, Response& response) {
  co_await response.write_head(static_cast<unsigned>(std::stoul(request.query)),
                               headers_of("x-kind", "status"));
  co_await response.write_body("must not be sent");
  co_await response.finish();
}

// Answers at once, without reading the request body.
asio::awaitable<void> early(Request&, Response& response) {
  co_await response.write_head(200, headers_of("content-length", "5"));
  co_await response.write_body("early");
  co_await response.finish();
}

// Echoes the first piece of the body that it reads and ends its answer there, its head and
// that piece written before the end.
asio::awaitable<void> echo_once(Request& request, Response& response) {
  if (!co_await response.write_head(200, {}))
    co_return;
  auto chunk = co_await request.body->read(256 * 1024);
  if (chunk.kind == BodyChunk::Kind::Data)
    co_await response.write_body(std::move(chunk.bytes));
  response.flush();
  co_await response.finish();
}

// Reads the whole body, then answers with its size.
asio::awaitable<void> count(Request& request, Response& response) {
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await request.body->read(65536);
    if (chunk.kind == BodyChunk::Kind::Error) {
      co_await response.write_head(400, {}, true);
      co_return;
    }
    if (chunk.kind == BodyChunk::Kind::End)
      break;
    total += chunk.bytes.size();
  }
  auto text = std::to_string(total);
  co_await response.write_head(200, headers_of("content-length", std::to_string(text.size())));
  co_await response.write_body(text);
  co_await response.finish();
}

// Answers with the headers it was given, in order, without reading the body.
asio::awaitable<void> fields(Request& request, Response& response) {
  std::string text = request.unusable_length ? "unusable" : "usable";
  for (const auto& header : request.headers)
    text += " " + header.name + "=" + header.value + ";";
  co_await response.write_head(200, headers_of("content-length", std::to_string(text.size())));
  co_await response.write_body(text);
  co_await response.finish();
}

Handler make_app(std::shared_ptr<Probe> probe) {
  Routes routes;
  routes.add("POST", "/echo", echo);
  routes.add("PUT", "/echo", echo);
  routes.add("GET", "/hello", hello);
  routes.add("GET", "/status", status);
  routes.add("POST", "/early", early);
  routes.add("POST", "/echo-once", echo_once);
  routes.add("POST", "/count", count);
  routes.add("POST", "/fields", fields);
  // Streams as many bytes as the query says, 64 KiB at a time, counting what it produced.
  routes.add("GET", "/stream",
             [probe](Request& request, Response& response) -> asio::awaitable<void> {
               const std::uint64_t total = std::stoull(request.query);
               if (co_await response.write_head(200, {})) {
                 const std::string piece(64 * 1024, 'x');
                 std::uint64_t sent = 0;
                 while (sent < total) {
                   if (!co_await response.write_body(piece))
                     break;
                   sent += piece.size();
                   probe->produced += piece.size();
                 }
                 if (sent >= total)
                   co_await response.finish();
               }
               probe->producer_done = true;
             });
  // Waits until the test opens the gate (or the client leaves, or the drain's bound passes:
  // then it ends without an answer). A POST's body is left unread.
  auto gate = [probe](Request&, Response& response) -> asio::awaitable<void> {
    probe->gate_entered = true;
    co_await (probe->gate.wait() || response.wait_peer_gone());
    if (response.peer_gone() || response.drain_expired())
      co_return;
    co_await response.write_head(200, headers_of("content-length", "4"));
    co_await response.write_body("done");
    co_await response.finish();
  };
  routes.add("GET", "/gate", gate);
  routes.add("POST", "/gate", gate);
  // Waits, without reading the body, until the client is gone.
  routes.add("POST", "/wait-gone", [probe](Request&, Response& response) -> asio::awaitable<void> {
    probe->gate_entered = true;
    co_await response.wait_peer_gone();
    probe->producer_done = true;
  });
  // Answers that do not end cleanly, selected by the query.
  routes.add("GET", "/broken", [](Request& request, Response& response) -> asio::awaitable<void> {
    const auto& how = request.query;
    Headers headers;
    if (how == "short" || how == "long")
      headers = headers_of("content-length", "10");
    if (how == "injected")
      headers = headers_of("x-bad", "a\r\nx-injected: 1", "x-good", "1");
    co_await response.write_head(200, std::move(headers));
    co_await response.write_body(how == "long" ? "0123456789abc" : "01234");
    if (how == "abort")
      response.abort();
    if (how == "throw")
      throw std::runtime_error("handler failure");
    if (how == "short" || how == "injected")
      co_await response.finish();
    // "return": ends without finishing
  });
  return routes.handler();
}

std::string curl_flags(Version version) {
  return version == Version::Http2 ? "--http2-prior-knowledge" : "--http1.1";
}

const char* name_of(Version version) {
  return version == Version::Http2 ? "HTTP/2" : "HTTP/1.1";
}

// User and system time of this process, the server's threads included.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <class Predicate> bool eventually(Predicate predicate, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

std::string sha256_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  for (unsigned i = 0; i < length; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-http-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

void write_pattern_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17); // 1 MiB
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    auto n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

TEST(HttpServer, EchoesA100MiBUploadByteIdenticalWithBoundedMemory) {
  constexpr std::uint64_t size = 100ull << 20;
  TempDir dir;
  const auto input = dir.path() / "input";
  write_pattern_file(input, size);
  const auto expected = sha256_of(input);
  RunningServer server(make_app(std::make_shared<Probe>()));
  {
    // warms the thread's spares, which are bounded by count rather than by transfer
    const auto warm = dir.path() / "warm";
    write_pattern_file(warm, 32ull << 20);
    for (Version version : {Version::Http11, Version::Http2}) {
      auto result =
          run_command(fmt::format("curl -sS --max-time 120 {} -X POST --upload-file {} "
                                  "-o /dev/null -w '%{{http_code}}' {}",
                                  curl_flags(version), warm.string(), server.url("/echo")));
      ASSERT_EQ(result.output, "200");
    }
  }

  struct Case {
    Version version;
    bool fixed_length; // Content-Length; otherwise chunked (HTTP/1.1) or no length (HTTP/2)
  };
  for (const Case c : {Case{Version::Http11, true}, Case{Version::Http11, false},
                       Case{Version::Http2, true}, Case{Version::Http2, false}}) {
    SCOPED_TRACE(fmt::format("{} {}", name_of(c.version), c.fixed_length ? "fixed" : "streamed"));
    const auto output = dir.path() / "output";
    std::filesystem::remove(output);
    const std::string upload =
        c.fixed_length ? "--upload-file " + input.string() : "--upload-file - < " + input.string();
    const std::string command =
        fmt::format("curl -sS --max-time 300 {} -X POST {} -o {} -w '%{{http_code}}' {}",
                    curl_flags(c.version), upload, output.string(), server.url("/echo"));

    // Live heap rather than resident memory: what the server holds, not what the allocator
    // keeps of what it freed (under the sanitizer, that varied by 30 MiB between runs).
    const auto baseline = test::live_heap_bytes();
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> peak{baseline};
    std::thread sampler([&] {
      while (running) {
        auto now = test::live_heap_bytes();
        if (now > peak)
          peak = now;
        std::this_thread::sleep_for(5ms);
      }
    });
    auto result = run_command(command);
    running = false;
    sampler.join();

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "200");
    EXPECT_EQ(std::filesystem::file_size(output), size);
    EXPECT_EQ(sha256_of(output), expected);
    const auto growth = peak - std::min(peak.load(), baseline);
    std::printf("%s %s: live heap grew by %.1f MiB during the transfer\n", name_of(c.version),
                c.fixed_length ? "fixed" : "streamed", static_cast<double>(growth) / (1 << 20));
    EXPECT_LT(growth, 16ull << 20);
  }
}

TEST(HttpServer, HeadAndMethodNotAllowedOnBothProtocols) {
  RunningServer server(make_app(std::make_shared<Probe>()));
  for (Version version : {Version::Http11, Version::Http2}) {
    SCOPED_TRACE(name_of(version));
    const auto flags = curl_flags(version);
    // -i shows the head; the body follows the blank line
    auto head = run_command(
        fmt::format("curl -sS --max-time 20 {} -I {}", flags, server.url("/hello?x=1")));
    EXPECT_EQ(head.exit_code, 0);
    EXPECT_NE(head.output.find(" 200"), std::string::npos) << head.output;
    EXPECT_NE(head.output.find("x-kind: hello"), std::string::npos) << head.output;
    EXPECT_NE(head.output.find("content-length: 5"), std::string::npos) << head.output;
    EXPECT_TRUE(head.output.ends_with("\r\n\r\n")) << "a body follows: " << head.output;

    for (const char* method : {"POST", "DELETE"}) {
      auto refused = run_command(fmt::format("curl -sS --max-time 20 {} -i -X {} {}", flags, method,
                                             server.url("/hello")));
      EXPECT_EQ(refused.exit_code, 0);
      EXPECT_NE(refused.output.find(" 405"), std::string::npos) << refused.output;
      EXPECT_NE(refused.output.find("allow: GET, HEAD"), std::string::npos) << refused.output;
      EXPECT_TRUE(refused.output.ends_with("\r\n\r\n")) << "a body follows: " << refused.output;
    }
  }
}

// Byte-level HTTP/1.1 cases on one connection each: whether it is reused after the answer.
TEST(HttpServer, Http1ConnectionReuseFollowsHowTheRequestEnded) {
  RunningServer server(make_app(std::make_shared<Probe>()));
  const std::string next = "GET /hello HTTP/1.1\r\nhost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool head_request;
    unsigned status;
    std::string body;
    bool reused;
  };
  const Case cases[] = {
      {"body read to its end", "POST /count HTTP/1.1\r\nhost: t\r\ncontent-length: 3\r\n\r\nabc",
       false, 200, "3", true},
      {"chunked body read to its end",
       "POST /count HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nx-trailer: 1\r\n\r\n",
       false, 200, "5", true},
      // The echo writes its head before it reads the body, which it then reads to its end.
      {"answer started before the body, body read to its end",
       "POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 3\r\n\r\nabc", false, 200, "abc", true},
      {"answer started before a chunked body, body read to its end",
       "POST /echo HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, 200, "abcde", true},
      {"early answer, body unread",
       "POST /early HTTP/1.1\r\nhost: t\r\ncontent-length: 100000\r\n\r\npartial", false, 200,
       "early", false},
      {"405 with a body unread",
       "PUT /hello HTTP/1.1\r\nhost: t\r\ncontent-length: 100000\r\n\r\npartial", false, 405, "",
       false},
      {"connection: close", "GET /hello HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n", false,
       200, "hello", false},
      {"HTTP/1.0 without keep-alive", "GET /hello HTTP/1.0\r\n\r\n", false, 200, "hello", false},
      {"HTTP/1.0 with keep-alive", "GET /hello HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", false,
       200, "hello", true},
      {"HTTP/1.0 with keep-alive, body unread",
       "POST /early HTTP/1.0\r\nconnection: keep-alive\r\ncontent-length: 100000\r\n\r\npartial",
       false, 200, "early", false},
      {"HEAD without a body", "HEAD /hello HTTP/1.1\r\nhost: t\r\n\r\n", true, 200, "", true},
      {"204 without a body", "GET /status?204 HTTP/1.1\r\nhost: t\r\n\r\n", false, 204, "", true},
      {"304 without a body", "GET /status?304 HTTP/1.1\r\nhost: t\r\n\r\n", false, 304, "", true},
      {"content-length with chunked",
       "POST /count HTTP/1.1\r\nhost: t\r\ncontent-length: 3\r\n"
       "transfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, 400, "", false},
      // A length that cannot frame the body still reaches the handler, with every header,
      // but the body cannot be read and the connection ends after the answer.
      {"content-length not a plain number",
       "POST /fields HTTP/1.1\r\nhost: t\r\ncontent-length: +3\r\nx-after:  1 \r\n\r\nabc", false,
       200, "unusable host=t; content-length=+3; x-after=1;", false},
      {"content-lengths that differ",
       "POST /fields HTTP/1.1\r\ncontent-length: 3\r\ncontent-length: 4\r\n\r\nabc", false, 200,
       "unusable content-length=3; content-length=4;", false},
      {"content-length after chunked",
       "POST /fields HTTP/1.1\r\ntransfer-encoding: chunked\r\ncontent-length: 3\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false, 200, "unusable transfer-encoding=chunked; content-length=3;", false},
      {"body behind an unusable length",
       "POST /count HTTP/1.1\r\nhost: t\r\ncontent-length: 3x\r\n\r\nabc", false, 400, "", false},
      {"a plain length is usable", "POST /fields HTTP/1.1\r\ncontent-length: 0\r\n\r\n", false, 200,
       "usable content-length=0;", true},
      // Names are lowered, letters only: the token characters beside A-Z and a-z stay.
      {"names lowered at the letters' edges",
       "POST /fields HTTP/1.1\r\nX-AZ^_`az|~: V\r\ncontent-length: 0\r\n\r\n", false, 200,
       "usable x-az^_`az|~=V; content-length=0;", true},
      // More field bytes than the parser keeps in one block: every field still arrives whole.
      {"fields larger than one block",
       "POST /fields HTTP/1.1\r\nx-a: " + std::string(3000, 'a') +
           "\r\nX-B: " + std::string(3000, 'b') + "\r\nx-c: 1\r\ncontent-length: 0\r\n\r\n",
       false, 200,
       "usable x-a=" + std::string(3000, 'a') + "; x-b=" + std::string(3000, 'b') +
           "; x-c=1; content-length=0;",
       true},
      {"transfer coding not finally chunked",
       "POST /count HTTP/1.1\r\nhost: t\r\ntransfer-encoding: gzip\r\n\r\n", false, 400, "", false},
      {"chunked twice",
       "POST /count HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       false, 400, "", false},
      // The body must not reach the handler with a coding that nobody undoes.
      {"another transfer coding before chunked",
       "POST /count HTTP/1.1\r\nhost: t\r\ntransfer-encoding: gzip, chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false, 501, "", false},
      {"another transfer coding in a field of its own",
       "POST /count HTTP/1.1\r\nhost: t\r\ntransfer-encoding: gzip\r\n"
       "transfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, 501, "", false},
      {"malformed request line", "GET\r\n\r\n", false, 400, "", false},
      {"head too large",
       "GET /hello HTTP/1.1\r\nhost: t\r\nx-big: " + std::string(40000, 'a') + "\r\n\r\n", false,
       431, "", false},
      {"malformed chunk",
       "POST /count HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n"
       "zz\r\nabc\r\n",
       false, 400, "", false},
      // Lines longer than the read-ahead could never be parsed.
      {"chunk line longer than the read-ahead",
       "POST /count HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n3;x=" +
           std::string(70000, 'a'),
       false, 400, "", false},
      {"trailer longer than the read-ahead",
       "POST /count HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nx-trailer: " +
           std::string(70000, 'a'),
       false, 400, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.request);
    auto response = client.read_response(c.head_request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    if (c.status == 405) {
      EXPECT_EQ(response->header("allow"), "GET, HEAD");
    }
    if (c.status == 204 || c.status == 304 || c.head_request) {
      EXPECT_EQ(response->header("transfer-encoding"), "");
    }
    if (c.reused) {
      // the next answer proves that no stray body bytes were sent
      client.send(next);
      auto second = client.read_response();
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->status, 200u);
      EXPECT_EQ(second->body, "hello");
    } else {
      // an answer after which the connection ends says so
      EXPECT_EQ(response->header("connection"), "close");
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
}

TEST(HttpServer, Http1PipelinedRequestsAreAnsweredInOrder) {
  RunningServer server(make_app(std::make_shared<Probe>()));
  RawClient client(server.port());
  client.send("POST /count HTTP/1.1\r\nhost: t\r\ncontent-length: 2\r\n\r\nab"
              "GET /hello HTTP/1.1\r\nhost: t\r\n\r\n"
              "POST /echo HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n"
              "4\r\nwxyz\r\n0\r\n\r\n"
              "POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 3\r\n\r\nabc"
              "GET /hello HTTP/1.1\r\nhost: t\r\n\r\n");
  auto first = client.read_response();
  auto second = client.read_response();
  auto third = client.read_response();
  auto fourth = client.read_response();
  auto fifth = client.read_response();
  ASSERT_TRUE(first && second && third && fourth && fifth);
  EXPECT_EQ(first->body, "2");
  EXPECT_EQ(second->body, "hello");
  EXPECT_EQ(third->body, "wxyz");
  EXPECT_EQ(third->header("transfer-encoding"), "chunked");
  EXPECT_EQ(fourth->body, "abc");
  EXPECT_EQ(fifth->body, "hello");
}

// An answer whose head and first piece reach the client before it sends the rest of its
// body: the connection is kept when that body has been read to its end by the answer's end,
// for a request sent after the answer or behind the body; one whose answer ends before its
// body closes after it.
TEST(HttpServer, Http1AnswerStartedBeforeTheBodyCameEndsAsTheBodyDid) {
  RunningServer server(make_app(std::make_shared<Probe>()));
  const std::string next = "POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 3\r\n\r\nxyz";
  struct Case {
    const char* name;
    std::string first; // the head and the start of the body
    std::string rest;  // sent once the answer's head and first piece have come
    std::string body;  // of the answer
    bool reused;
  };
  const Case cases[] = {
      {"content-length", "POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 10\r\n\r\n01234",
       "56789", "0123456789", true},
      {"chunked",
       "POST /echo HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n5\r\n01234\r\n",
       "5\r\n56789\r\n0\r\n\r\n", "0123456789", true},
      {"answer ended before the body",
       "POST /echo-once HTTP/1.1\r\nhost: t\r\ncontent-length: 10\r\n\r\n01234", "", "01234",
       false},
  };
  for (const auto& c : cases) {
    for (const bool pipelined : {false, true}) {
      if (pipelined && !c.reused)
        continue;
      SCOPED_TRACE(fmt::format("{}{}", c.name, pipelined ? ", next request behind the body" : ""));
      RawClient client(server.port());
      client.send(c.first);
      ASSERT_TRUE(client.wait_for("01234"));
      client.send(c.rest);
      if (pipelined && c.reused)
        client.send(next);
      auto answer = client.read_response();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 200u);
      EXPECT_EQ(answer->body, c.body);
      // (the head went out before the end was known)
      EXPECT_EQ(answer->header("connection"), "");
      if (!c.reused) {
        EXPECT_TRUE(client.closed_by_peer());
        continue;
      }
      if (!pipelined)
        client.send(next);
      auto second = client.read_response();
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->status, 200u);
      EXPECT_EQ(second->body, "xyz");
    }
  }
}

// A Content-Length body reaches the handler whole and in order however its bytes arrive:
// with the head, after it, across several reads and beyond the read-ahead; the request
// that follows it is parsed from the right byte on.
TEST(HttpServer, Http1FixedLengthBodiesArriveWholeHoweverTheyAreSplit) {
  RunningServer server(make_app(std::make_shared<Probe>()));
  std::string body(200 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  const std::string next = "GET /hello HTTP/1.1\r\nhost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts; // where the body is split between sends
  };
  const Case cases[] = {
      {"all with the head", {}},
      {"some with the head", {1000}},
      {"none with the head", {0}},
      {"many small sends", {0, 1, 2, 3000, 3001, 70000, 140000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/count", "/echo"}) {
      SCOPED_TRACE(path);
      RawClient client(server.port());
      std::string first = fmt::format("POST {} HTTP/1.1\r\nhost: t\r\ncontent-length: {}\r\n\r\n",
                                      path, body.size());
      std::size_t from = 0;
      for (std::size_t cut : c.cuts) {
        client.send(first + body.substr(from, cut - from));
        first.clear();
        from = cut;
        std::this_thread::sleep_for(20ms);
      }
      client.send(first + body.substr(from) + next);
      auto answer = client.read_response();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 200U);
      if (std::string_view(path) == "/count") {
        EXPECT_EQ(answer->body, std::to_string(body.size()));
        auto then = client.read_response();
        ASSERT_TRUE(then.has_value());
        EXPECT_EQ(then->body, "hello");
      } else {
        EXPECT_TRUE(answer->body == body) << answer->body.size() << " bytes";
      }
    }
  }
}

// An answer given while the reader had stopped, its read-ahead full of body bytes sent after
// the head: the rest of the body is still read and dropped, so that the client can send it
// whole and is not reset.
TEST(HttpServer, Http1EarlyAnswerTakesTheRestOfABodyTheReaderHadStoppedFor) {
  auto probe = std::make_shared<Probe>();
  RunningServer server(make_app(probe));
  RawClient client(server.port());
  constexpr std::size_t body_size = 32 * 1024 * 1024; // more than the sockets hold
  client.send(
      fmt::format("POST /gate HTTP/1.1\r\nhost: t\r\ncontent-length: {}\r\n\r\n", body_size));
  ASSERT_TRUE(eventually([&] { return probe->gate_entered.load(); }, 10s));
  const std::string ahead(100 * 1024, 'b'); // more than the read-ahead
  client.send(ahead);
  std::this_thread::sleep_for(200ms);
  probe->gate.request();
  auto answer = client.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "done");
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_NO_THROW(client.send(std::string(body_size - ahead.size(), 'b')));
  EXPECT_TRUE(client.closed_by_peer());
}

// What a connection buffers of a body not yet asked for is its body read-ahead, in the pieces
// the handler will take: the input buffer that read the head does not grow with the body.
TEST(HttpServer, Http1BodyWaitingToBeReadHoldsOnlyItsReadAhead) {
  auto probe = std::make_shared<Probe>();
  RunningServer server(make_app(probe));
  const Http1Options options;
  constexpr std::size_t clients = 32;
  // more than is read ahead, and little enough that the rest fits in the socket's buffers: a
  // client's close is seen behind it
  const std::string body_start(options.body_read_ahead + 16 * 1024, 'b');
  const auto baseline = test::live_heap_bytes();
  const auto growth = [baseline] {
    const auto now = test::live_heap_bytes();
    return now - std::min(now, baseline);
  };
  std::vector<std::unique_ptr<RawClient>> connections;
  for (std::size_t i = 0; i < clients; ++i) {
    connections.push_back(std::make_unique<RawClient>(server.port()));
    // a request before: the body's request comes on a connection kept alive
    connections.back()->send("GET /hello HTTP/1.1\r\nhost: t\r\n\r\n");
    ASSERT_TRUE(connections.back()->read_response().has_value());
    // head and body in one write, as a client sending a whole request does
    connections.back()->send(
        "POST /wait-gone HTTP/1.1\r\nhost: t\r\ncontent-length: 10000000\r\n\r\n" + body_start);
  }
  // every connection has read ahead and stopped
  ASSERT_TRUE(eventually([&] { return growth() >= clients * options.body_read_ahead; }, 10s));
  EXPECT_LT(growth(), clients * (options.body_read_ahead + options.body_read_ahead / 3));
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  RunningServer server(make_app(std::make_shared<Probe>()));
  {
    RawClient client(server.port());
    client.send("POST /count HTTP/1.1\r\nhost: t\r\ncontent-length: 4\r\n"
                "expect: 100-continue\r\n\r\n");
    auto interim = client.read_response();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100u);
    client.send("abcd");
    auto final = client.read_response();
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->status, 200u);
    EXPECT_EQ(final->body, "4");
  }
  {
    // an answer that does not read the body comes without a 100, and the body is not awaited
    RawClient client(server.port());
    client.send("POST /early HTTP/1.1\r\nhost: t\r\ncontent-length: 4\r\n"
                "expect: 100-continue\r\n\r\n");
    auto final = client.read_response();
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->status, 200u);
    EXPECT_EQ(final->body, "early");
    EXPECT_TRUE(client.closed_by_peer());
  }
}

TEST(HttpServer, Http1AnswersThatDoNotEndCleanlyCloseTheConnection) {
  RunningServer server(make_app(std::make_shared<Probe>()));
  // What was queued before the answer stopped still arrives (an empty reply would read as
  // "never processed"), but never the end of the body.
  struct Case {
    const char* how;
    const char* sent; // after the head
  };
  for (const Case c :
       {Case{"abort", "5\r\n01234\r\n"}, Case{"throw", "5\r\n01234\r\n"},
        Case{"return", "5\r\n01234\r\n"}, Case{"short", "01234"}, Case{"long", ""}}) {
    SCOPED_TRACE(c.how);
    RawClient client(server.port());
    client.send(std::string("GET /broken?") + c.how + " HTTP/1.1\r\nhost: t\r\n\r\n");
    const auto received = client.read_to_end();
    ASSERT_TRUE(received.has_value());
    const auto end = received->find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << *received;
    EXPECT_EQ(received->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *received;
    EXPECT_EQ(received->substr(end + 4), c.sent);
  }
  {
    SCOPED_TRACE("header with a line break");
    RawClient client(server.port());
    client.send("GET /broken?injected HTTP/1.1\r\nhost: t\r\n\r\n");
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->header("x-good"), "1");
    EXPECT_EQ(response->header("x-bad"), "");
    EXPECT_EQ(response->header("x-injected"), "");
    EXPECT_EQ(response->body, "01234");
  }
}

TEST(HttpServer, Http1HandlerLearnsThatItsClientLeftWhileNotReading) {
  for (const std::string& request :
       {std::string("POST /wait-gone HTTP/1.1\r\nhost: t\r\ncontent-length: 0\r\n\r\n"),
        std::string("POST /wait-gone HTTP/1.1\r\nhost: t\r\ncontent-length: "
                    "1000000\r\n\r\nsome of the body"),
        // more than the read-ahead: the reader has stopped reading
        "POST /wait-gone HTTP/1.1\r\nhost: t\r\ncontent-length: "
        "1000000\r\n\r\n" +
            std::string(100000, 'b')}) {
    SCOPED_TRACE(request.substr(0, 80));
    auto probe = std::make_shared<Probe>();
    RunningServer server(make_app(probe));
    RawClient client(server.port());
    client.send(request);
    ASSERT_TRUE(eventually([&] { return probe->gate_entered.load(); }, 10s));
    // While it waits so, the server does not spin on the bytes it leaves unread.
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(process_cpu_seconds() - cpu_before, 0.3);
    EXPECT_FALSE(probe->producer_done);
    client.close();
    EXPECT_TRUE(eventually([&] { return probe->producer_done.load(); }, 10s));
  }
}

TEST(HttpServer, SilentAndStalledClientsAreDisconnected) {
  ServerOptions options;
  options.sniff_timeout = 200ms;
  options.http1.request_head_timeout = 200ms;
  RunningServer server(make_app(std::make_shared<Probe>()), options);
  for (const char* sent : {"", "GET /hello HT", "GET /hello HTTP/1.1\r\nhost: t\r\n"}) {
    SCOPED_TRACE(sent);
    RawClient client(server.port());
    if (*sent != '\0')
      client.send(sent);
    EXPECT_TRUE(client.closed_by_peer());
  }
  // between requests the same limit applies to an idle keep-alive connection, and to a
  // later request whose head stalls
  for (const char* second : {"", "GET /hello HTTP/1.1\r\nhost: t\r\n"}) {
    SCOPED_TRACE(second);
    RawClient client(server.port());
    client.send("GET /hello HTTP/1.1\r\nhost: t\r\n\r\n");
    ASSERT_TRUE(client.read_response().has_value());
    if (*second != '\0')
      client.send(second);
    EXPECT_TRUE(client.closed_by_peer());
  }
}

// An idle keep-alive connection is served again after a pause, and however it ends, the
// server forgets it.
TEST(HttpServer, Http1IdleConnectionsServeAgainAndAreForgottenWhenTheyEnd) {
  for (const bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "the client closes" : "the head deadline passes");
    ServerOptions options;
    // (a client's close must be seen long before the deadline would end the connection)
    options.http1.request_head_timeout = client_closes ? 60s : 400ms;
    RunningServer server(make_app(std::make_shared<Probe>()), options);
    RawClient client(server.port());
    for (int round = 0; round < 2; ++round) {
      client.send("GET /hello HTTP/1.1\r\nhost: t\r\n\r\n");
      auto answer = client.read_response();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->body, "hello");
      std::this_thread::sleep_for(100ms); // idle between the two
    }
    EXPECT_EQ(server.server().connection_count(), 1U);
    if (client_closes)
      client.close();
    else
      EXPECT_TRUE(client.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return server.server().connection_count() == 0; }, 10s));
  }
}

// A body that stops arriving fails the handler's read, which answers; the connection then
// ends. Each of these clients stops after what it sent.
TEST(HttpServer, Http1BodyThatStopsFailsTheRead) {
  ServerOptions options;
  options.http1.request_body_timeout = 200ms;
  RunningServer server(make_app(std::make_shared<Probe>()), options);
  for (const char* sent :
       {"POST /count HTTP/1.1\r\nhost: t\r\ncontent-length: 10\r\n\r\nab",
        "POST /count HTTP/1.1\r\nhost: t\r\ncontent-length: 10\r\n\r\n",
        "POST /count HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab",
        "POST /count HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n5\r\nabcde\r\n1"}) {
    SCOPED_TRACE(sent);
    RawClient client(server.port());
    client.send(sent);
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 400u);
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(client.closed_by_peer());
  }
}

// One HTTP/2 frame: type, flags, stream and payload.
struct Frame {
  unsigned type = 0;
  unsigned flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

std::string frame_bytes(unsigned type, unsigned flags, std::uint32_t stream,
                        std::string_view payload) {
  std::string out;
  const auto n = payload.size();
  for (unsigned shift : {16u, 8u, 0u})
    out += static_cast<char>((n >> shift) & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (unsigned shift : {24u, 16u, 8u, 0u})
    out += static_cast<char>((stream >> shift) & 0xff);
  out += payload;
  return out;
}

std::optional<Frame> read_frame(RawClient& client) {
  auto head = client.read_exactly(9);
  if (!head)
    return std::nullopt;
  const auto byte = [&](int i) { return static_cast<unsigned char>((*head)[i]); };
  const std::size_t n = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  Frame frame{
      byte(3), byte(4), ((byte(5) & 0x7fu) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8), {}};
  auto payload = client.read_exactly(n);
  if (!payload)
    return std::nullopt;
  frame.payload = std::move(*payload);
  return frame;
}

// A header block of 19 KB on the wire that decodes to 60 MB: one 4,000-byte field stored
// in the decoder's table, then referred to 15,000 times. It costs the server no more than
// its bytes: the stream is reset, and the next request on the connection is answered.
TEST(HttpServer, Http2HeaderBlockThatRefersToOneFieldAgainAndAgainIsReset) {
  RunningServer server(make_app(std::make_shared<Probe>()));
  RawClient client(server.port());
  std::string block = "\x82\x86\x04\x06/hello\x01\x01t"; // GET http /hello, authority t
  block += std::string("\x40\x05x-big\x7f\xa1\x1e") + std::string(4000, 'a'); // indexed as 62
  block += std::string(15000, '\xbe');                                        // index 62
  std::string sent = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame_bytes(4, 0, 0, "");
  sent += frame_bytes(1, 0x1, 1, std::string_view(block).substr(0, 16384)); // END_STREAM
  sent += frame_bytes(9, 0x4, 1, std::string_view(block).substr(16384));    // END_HEADERS
  sent += frame_bytes(1, 0x5, 3, "\x82\x86\x04\x06/hello\x01\x01t");
  client.send(sent);
  std::optional<std::uint32_t> advertised;
  std::optional<unsigned> reset_of_first;
  bool first_answered = false;
  std::string second_status;
  while (!reset_of_first || second_status.empty()) {
    auto frame = read_frame(client);
    ASSERT_TRUE(frame.has_value());
    if (frame->type == 4 && (frame->flags & 1) == 0) {
      for (std::size_t at = 0; at + 6 <= frame->payload.size(); at += 6) {
        const auto* p = reinterpret_cast<const unsigned char*>(frame->payload.data() + at);
        if (((p[0] << 8) | p[1]) == 6)
          advertised = (p[2] << 24) | (p[3] << 16) | (p[4] << 8) | p[5];
      }
    }
    if (frame->type == 3 && frame->stream == 1)
      reset_of_first = static_cast<unsigned char>(frame->payload[3]);
    if (frame->type == 1 && frame->stream == 1)
      first_answered = true;
    if (frame->type == 1 && frame->stream == 3)
      second_status = frame->payload.substr(0, 1); // "\x88": :status 200 from the static table
  }
  EXPECT_EQ(advertised, 32768u);
  EXPECT_FALSE(first_answered);
  EXPECT_NE(reset_of_first, 0u);
  EXPECT_EQ(second_status, "\x88");
}

TEST(HttpServer, AcceptPausesWhenTheProcessRunsOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe, which fails while no descriptor is free.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  RunningServer server(make_app(std::make_shared<Probe>()));
  log::Capture capture;
  // The client socket exists before the limit drops, so only the server's accept fails.
  RawClient client(server.port(), 10s, std::nullopt, /*connect_now=*/false);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(test::lowest_free_descriptor());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  client.connect();
  auto failures = [&] {
    int n = 0;
    for (const auto& line : capture.lines()) {
      if (line.find("failed to accept a connection") != std::string::npos)
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return failures() >= 1; }, 10s));
  std::this_thread::sleep_for(1500ms);
  const int seen = failures();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  // one attempt per second, not a busy loop
  EXPECT_GE(seen, 1);
  EXPECT_LE(seen, 4);
  for (const auto& line : capture.lines()) {
    if (line.find("failed to accept") != std::string::npos) {
      EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
      EXPECT_NE(line.find("Too many open files"), std::string::npos) << line;
      break;
    }
  }
  // once descriptors are free again the waiting connection is served
  client.send("GET /hello HTTP/1.1\r\nhost: t\r\n\r\n");
  auto response = client.read_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "hello");
}

TEST(HttpServer, BindReportsTheChosenPortAndTheSystemsError) {
  asio::io_context io;
  Server first(io, make_app(std::make_shared<Probe>()));
  first.bind(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0));
  EXPECT_TRUE(first.local_endpoint().address().is_v6());
  EXPECT_NE(first.local_endpoint().port(), 0);

  Server second(io, make_app(std::make_shared<Probe>()));
  try {
    second.bind(first.local_endpoint());
    ADD_FAILURE() << "bound an address that is in use";
  } catch (const lib::Error& error) {
    EXPECT_STREQ(error.what(), "Address already in use");
  }
}

// Waits until `probe->produced` stops growing, for at most `limit`.
std::uint64_t settled_production(const Probe& probe, std::chrono::milliseconds limit) {
  auto last = probe.produced.load();
  int unchanged = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (unchanged < 20 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(25ms);
    auto now = probe.produced.load();
    unchanged = now == last ? unchanged + 1 : 0;
    last = now;
  }
  return last;
}

TEST(HttpServer, AClientThatReadsNothingStallsTheProducer) {
  constexpr std::uint64_t huge = 64ull << 30; // far more than any buffer on the way
  {
    SCOPED_TRACE("HTTP/1.1");
    auto probe = std::make_shared<Probe>();
    RunningServer server(make_app(probe));
    RawClient client(server.port(), 10s, 64 * 1024);
    client.send("GET /stream?" + std::to_string(huge) + " HTTP/1.1\r\nhost: t\r\n\r\n");
    const auto produced = settled_production(*probe, 20s);
    std::printf("HTTP/1.1: producer stalled after %.1f MiB\n",
                static_cast<double>(produced) / (1 << 20));
    EXPECT_LT(produced, 32ull << 20);
    EXPECT_FALSE(probe->producer_done);
    client.close();
    // the producer learns that the client is gone
    EXPECT_TRUE(eventually([&] { return probe->producer_done.load(); }, 20s));
  }
  {
    SCOPED_TRACE("HTTP/2");
    auto probe = std::make_shared<Probe>();
    RunningServer server(make_app(probe));
    // curl reading at 64 KiB/s keeps the stream open while the window stays nearly shut
    auto reader = std::async(std::launch::async, [&] {
      return run_command(fmt::format("curl -sS --max-time 8 --http2-prior-knowledge "
                                     "--limit-rate 64k -o /dev/null {} 2>&1",
                                     server.url("/stream?" + std::to_string(huge))));
    });
    EXPECT_TRUE(eventually([&] { return probe->produced.load() > 0; }, 10s));
    std::this_thread::sleep_for(2s);
    const auto produced = probe->produced.load();
    std::printf("HTTP/2: %.1f MiB produced after 2 s of a 64 KiB/s reader\n",
                static_cast<double>(produced) / (1 << 20));
    EXPECT_LT(produced, 32ull << 20);
    reader.wait();
    EXPECT_TRUE(eventually([&] { return probe->producer_done.load(); }, 20s));
  }
}

TEST(HttpServer, StopLetsTheRequestInProgressComplete) {
  for (Version version : {Version::Http11, Version::Http2}) {
    SCOPED_TRACE(name_of(version));
    auto probe = std::make_shared<Probe>();
    ServerOptions options;
    options.drain_timeout = 60s;
    RunningServer server(make_app(probe), options);
    auto port = server.port();
    auto request = std::async(std::launch::async, [&] {
      return run_command(
          fmt::format("curl -sS --max-time 60 {} -i {}", curl_flags(version), server.url("/gate")));
    });
    ASSERT_TRUE(eventually([&] { return probe->gate_entered.load(); }, 20s));
    server.stop();
    // the listener closes: a new connection is refused
    EXPECT_TRUE(eventually(
        [&] {
          try {
            RawClient late(port);
            return false;
          } catch (const std::runtime_error&) {
            return true;
          }
        },
        10s));
    EXPECT_FALSE(server.wait_stopped(100ms));
    probe->gate.request();
    auto result = request.get();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.output.ends_with("done")) << result.output;
    EXPECT_TRUE(server.wait_stopped(20s));
  }
}

TEST(HttpServer, StopClosesIdleConnectionsWithoutWaitingForTheBound) {
  ServerOptions options;
  options.drain_timeout = 120s; // the test fails by its own timeout if the bound is waited for
  RunningServer server(make_app(std::make_shared<Probe>()), options);
  RawClient keep_alive(server.port());
  keep_alive.send("GET /hello HTTP/1.1\r\nhost: t\r\n\r\n");
  ASSERT_TRUE(keep_alive.read_response().has_value());
  RawClient silent(server.port()); // has not said which protocol it speaks
  RawClient http2(server.port());
  http2.send(std::string(http2_preface) + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));
  ASSERT_TRUE(eventually([&] { return server.server().connection_count() == 3; }, 10s));
  server.stop();
  EXPECT_TRUE(keep_alive.closed_by_peer());
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(server.wait_stopped(30s));
}

TEST(HttpServer, StopClosesWhatRemainsWhenTheBoundPasses) {
  for (Version version : {Version::Http11, Version::Http2}) {
    SCOPED_TRACE(name_of(version));
    auto probe = std::make_shared<Probe>(); // the gate never opens
    ServerOptions options;
    options.drain_timeout = 300ms;
    RunningServer server(make_app(probe), options);
    auto request = std::async(std::launch::async, [&] {
      return run_command(fmt::format("curl -sS --max-time 60 {} {} 2>/dev/null",
                                     curl_flags(version), server.url("/gate")));
    });
    ASSERT_TRUE(eventually([&] { return probe->gate_entered.load(); }, 20s));
    server.stop();
    EXPECT_TRUE(server.wait_stopped(30s));
    auto result = request.get();
    EXPECT_NE(result.exit_code, 0); // cut off, no answer
    EXPECT_EQ(result.output, "");
  }
}

} // namespace
} // namespace ostrel::http
