// The HTTP/2 server against independent peers: curl (large uploads echoed back) and
// h2load (many requests over multiplexed streams).

#include "lib/http/h2_server.hpp"
#include "support/command.hpp"

#include <boost/asio.hpp>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace ostrel::http {
namespace {

using ostrel::test::command_output;

// VmHWM is the process's peak resident size in kB. substr(6) drops the label and stoul skips the
// blanks and stops at " kB". With no such line the result is 0.
std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoul(line.substr(6));
  }
  return 0;
}

// The head goes out before any body is read, and 64 KiB reads keep the memory held to the pieces
// in flight rather than the whole upload.
awaitable<void> echo(Request& request, Response& response) {
  Headers headers;
  headers.push_back(Header{"content-type", "application/octet-stream"});
  if (!co_await response.write_head(200, std::move(headers)))
    co_return;
  for (;;) {
    auto chunk = co_await request.body->read(64u << 10);
    if (chunk.kind == BodyChunk::Kind::Error) {
      // A failed body read aborts rather than finishes, so the client sees an incomplete answer
      // instead of a clean end.
      response.abort();
      co_return;
    }
    if (chunk.kind == BodyChunk::Kind::End)
      break;
    const bool written = co_await response.write_body(std::move(chunk.bytes));
    // A failed write ends the handler without finishing the response.
    if (!written)
      co_return;
  }
  co_await response.finish();
}

// One io_context thread per test, accepting every connection onto a strand of its own.
class H2PeersTest : public ::testing::Test {
protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    // Two threads run io_. Each connection's strand keeps its own coroutine from running on both
    // threads at once.
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // Posted so that the drain request and the close run on an io_ thread. The close makes the
    // pending accept fail, which ends accept_loop, and the joins then wait for run() to return.
    asio::post(io_, [this] {
      drain_->request();
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    for (auto& t : threads_)
      t.join();
  }

  awaitable<void> accept_loop() {
    for (;;) {
      // Each accepted socket is bound to a new strand, whose executor the connection's coroutine
      // is spawned on.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_),
                                                          asio::as_tuple(asio::use_awaitable));
      // Any accept error, including the close in TearDown, ends the loop.
      if (ec)
        co_return;
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve_http2(std::move(socket), "", echo, drain_, Http2Options{}),
                     asio::detached);
    }
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/echo";
  }

  asio::io_context io_{2};
  tcp::acceptor acceptor_{io_};
  std::shared_ptr<DrainSignal> drain_ = std::make_shared<DrainSignal>();
  std::vector<std::thread> threads_;
};

TEST_F(H2PeersTest, CurlUploadOf100MiBIsEchoedByteForByte) {
  const std::string file = ::testing::TempDir() + "ostrel_h2_upload_" + std::to_string(::getpid());
  // 104857600 bytes is 100 MiB of random data, so a mismatch cannot pass by chance.
  ASSERT_EQ(std::system(("head -c 104857600 /dev/urandom > " + file).c_str()), 0);
  const std::string expected = command_output("sha256sum < " + file + " | cut -d' ' -f1");
  // 64 hex digits plus the trailing newline that command_output keeps.
  ASSERT_EQ(expected.size(), 65u);

  const std::size_t before = peak_resident_kib();
  struct Case {
    const char* name;
    std::string upload;
  };
  // With a content-length, and as a stream of unknown length.
  const std::vector<Case> cases = {{"fixed length", "--data-binary @" + file},
                                   {"unknown length", "-X POST -T - < " + file}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got =
        command_output("timeout 120 curl -sS --http2-prior-knowledge -H "
                       "'content-type: application/octet-stream' " +
                       c.upload + " '" + url() + "' | sha256sum | cut -d' ' -f1");
    EXPECT_EQ(got, expected);
  }
  // Growth of the peak across both uploads; the peak never falls, so freed memory cannot hide it.
  const std::size_t growth_kib = peak_resident_kib() - before;
  std::remove(file.c_str());
  std::printf("peak resident memory grew by %zu KiB while echoing 2 x 100 MiB\n", growth_kib);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed blocks in quarantine, so the bound holds for plain builds.
  EXPECT_LT(growth_kib, 32u * 1024);
#endif
}

TEST_F(H2PeersTest, H2loadRequestsOverMultiplexedStreamsAllSucceed) {
  // 5000 requests in all, over 4 connections with up to 64 streams open on each; 2>&1 captures
  // h2load's errors too.
  const std::string out =
      command_output("timeout 300 h2load -n 5000 -c 4 -m 64 '" + url() + "' 2>&1");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      out, match,
      std::regex(
          R"(requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored)")))
      << out;
  // Groups 4 to 6 are the succeeded, failed and errored counts.
  EXPECT_EQ(match[4].str(), "5000") << out;
  EXPECT_EQ(match[5].str(), "0");
  EXPECT_EQ(match[6].str(), "0");
  std::smatch rate;
  // The rate is only reported; a missing rate line fails nothing.
  if (std::regex_search(out, rate, std::regex(R"(finished in [^,]+, ([\d.]+) req/s)")))
    std::printf("h2load: %s req/s (5000 requests, 4 connections, 64 streams each)\n",
                rate[1].str().c_str());
}

} // namespace
} // namespace ostrel::http
