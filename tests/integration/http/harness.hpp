#pragma once
// A real Server on 127.0.0.1:0 with a few threads, curl as a child process and a plain
// blocking socket client for the byte-level cases.

#include "lib/http/server.hpp"
#include "support/command.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

class RunningServer {
public:
  explicit RunningServer(http::Handler handler, http::ServerOptions options = {}, int threads = 4);
  ~RunningServer();

  std::uint16_t port() const { return server_->local_endpoint().port(); }
  std::string url(std::string_view path) const;
  void stop() { server_->stop(); }
  // True once run() has completed, waiting at most `limit`.
  bool wait_stopped(std::chrono::milliseconds limit);
  http::Server& server() { return *server_; }

private:
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::future<void> done_;
  std::vector<std::thread> threads_;
};

// A blocking TCP client whose every read gives up after `timeout`.
class RawClient {
public:
  explicit RawClient(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::optional<int> receive_buffer = std::nullopt, bool connect_now = true);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void connect(); // when constructed without connecting
  void send(std::string_view bytes);
  // The next response (HTTP/1.1, Content-Length or chunked); `head_request` when it
  // answers HEAD. nullopt when the connection ends first or the read times out.
  struct Response {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    std::string body;
    std::string header(std::string_view name) const;
  };
  std::optional<Response> read_response(bool head_request = false);
  // True when the server closes the connection (end of stream or reset) before `timeout`
  // without sending anything more; false when bytes arrive or the read times out.
  bool closed_by_peer();
  // Every byte still to come, up to the end of the connection (its end or a reset); nullopt
  // when a read times out first.
  std::optional<std::string> read_to_end();
  // True once `text` has arrived, which stays to be read; false when the connection ends or
  // a read times out first.
  bool wait_for(std::string_view text);
  // The next `n` bytes; nullopt when the connection ends or a read times out first.
  std::optional<std::string> read_exactly(std::size_t n);
  void close();

private:
  bool fill(); // reads more into buffer_; false at end, error or timeout
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string buffer_;
};

// The number the next descriptor of this process would get.
int lowest_free_descriptor();

// Bytes of heap this process holds allocated now: what is live, not what the allocator
// keeps of freed blocks (the sanitizer's quarantine, glibc's free lists).
std::uint64_t live_heap_bytes();

} // namespace ostrel::test
