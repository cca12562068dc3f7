/*
 * Runs a Server on a loopback port of the system's choosing, with threads on its own io_context,
 * and lets tests wait for run() to finish through a future. RawClient is a blocking socket with
 * send and receive timeouts. Every read goes through fill(), which appends to buffer_, and each
 * read method takes from buffer_ first. Bytes received beyond one answer therefore stay for the
 * next call, which is how pipelined answers are read. Two free functions report the process's next
 * descriptor number and its live heap.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <malloc.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace asio = boost::asio;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime has it; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ostrel::test {

RunningServer::RunningServer(http::Handler handler, http::ServerOptions options, int threads)
    : server_(std::make_unique<http::Server>(io_, std::move(handler), std::move(options))) {
  server_->bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The future becomes ready when run() completes and rethrows any exception it ended with.
  done_ = asio::co_spawn(io_, server_->run(), asio::use_future);
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([this] { io_.run(); });
}

RunningServer::~RunningServer() {
  server_->stop();
  // The wait is at most 30 s, and get() rethrows a failure from run(). When the wait times out,
  // io_.stop() below still makes the threads return.
  if (done_.valid() && done_.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
    done_.get();
  }
  // Stops the context even with work still pending, so that every join ends.
  io_.stop();
  for (auto& thread : threads_)
    thread.join();
}

std::string RunningServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

bool RunningServer::wait_stopped(std::chrono::milliseconds limit) {
  return done_.wait_for(limit) == std::future_status::ready;
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds timeout,
                     std::optional<int> receive_buffer, bool connect_now)
    : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    throw std::runtime_error("socket failed");
  timeval tv{};
  // The timeout is split into seconds and microseconds, e.g. 1500 ms gives 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (receive_buffer) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
  }
  // Without connect_now a test can create the socket early and call connect() later.
  if (connect_now)
    connect();
}

void RawClient::connect() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // Marked closed so that close() and the destructor do not close it again.
    fd_ = -1;
    throw std::runtime_error("connect failed");
  }
}

RawClient::~RawClient() {
  close();
}

void RawClient::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. The loop
    // completes partial sends, and a timeout or error throws.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RawClient::fill() {
  char chunk[16384];
  // 0 means the peer closed, and -1 an error or the SO_RCVTIMEO timeout; either way nothing is
  // appended.
  auto n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0)
    return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string RawClient::Response::header(std::string_view name) const {
  // The first match wins. Names are stored lower-cased, so callers pass lower-case names.
  for (const auto& [key, value] : headers) {
    if (key == name)
      return value;
  }
  return {};
}

std::optional<RawClient::Response> RawClient::read_response(bool head_request) {
  std::size_t end = 0;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill())
      return std::nullopt;
  }
  Response response;
  // The head keeps its last CRLF so that every line below ends in one. The erase drops the head
  // and the blank line.
  std::string head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  auto line_end = head.find("\r\n");
  auto status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters, with the status at offset 9.
  if (status_line.size() < 12)
    return std::nullopt;
  response.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
  for (auto at = line_end + 2; at < head.size();) {
    auto next = head.find("\r\n", at);
    auto line = head.substr(at, next - at);
    at = next + 2;
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    // Only leading spaces are trimmed; trailing ones stay in the value.
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    response.headers.emplace_back(name, value);
  }
  if (response.status < 200)
    return response; // an interim answer
  // HEAD, 204 and 304 answers carry no body, even with a content-length.
  if (head_request || response.status == 204 || response.status == 304)
    return response;
  if (auto length = response.header("content-length"); !length.empty()) {
    auto n = std::stoull(length);
    while (buffer_.size() < n) {
      if (!fill())
        return std::nullopt;
    }
    response.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return response;
  }
  if (response.header("transfer-encoding") == "chunked") {
    for (;;) {
      std::size_t line = 0;
      while ((line = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill())
          return std::nullopt;
      }
      // Hex size; stoull stops at a ';', so "2;ext=1" gives 2.
      auto size = std::stoull(buffer_.substr(0, line), nullptr, 16);
      // The size line, its CRLF, the data and its CRLF must all be buffered, e.g. "3\r\nabc\r\n"
      // needs 1 + 2 + 3 + 2 = 8 bytes.
      while (buffer_.size() < line + 2 + size + 2) {
        if (!fill())
          return std::nullopt;
      }
      response.body += buffer_.substr(line + 2, size);
      buffer_.erase(0, line + 2 + size + 2);
      // For the last chunk "0\r\n\r\n" the erase above took all 5 bytes.
      if (size == 0)
        return response;
    }
  }
  // delimited by the end of the connection
  while (fill()) {
  }
  response.body = std::move(buffer_);
  buffer_.clear();
  return response;
}

bool RawClient::closed_by_peer() {
  // Buffered bytes mean the peer did send more.
  if (!buffer_.empty())
    return false;
  char byte = 0;
  auto n = ::recv(fd_, &byte, 1, 0);
  // 0 is an orderly close and a reset also counts as closed; a timeout fails errno's check and
  // gives false.
  if (n == 0)
    return true;
  if (n < 0)
    return errno == ECONNRESET;
  return false;
}

bool RawClient::wait_for(std::string_view text) {
  while (buffer_.find(text) == std::string::npos) {
    if (!fill())
      return false;
  }
  return true;
}

std::optional<std::string> RawClient::read_exactly(std::size_t n) {
  while (buffer_.size() < n) {
    if (!fill())
      return std::nullopt;
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

std::optional<std::string> RawClient::read_to_end() {
  // Whatever is already buffered comes first.
  std::string out = std::exchange(buffer_, {});
  char chunk[16384];
  for (;;) {
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // A reset ends the stream like a close does; any other failure, such as a timeout, gives
    // nullopt.
    if (n == 0 || errno == ECONNRESET)
      return out;
    return std::nullopt;
  }
}

int lowest_free_descriptor() {
  // dup returns the lowest free number; closing it again frees that number, which the next
  // descriptor will then get.
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

std::uint64_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // glibc's mallinfo2. Under a sanitizer the runtime's own count of live bytes is used instead.
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd; // arena blocks in use, and the mapped ones
#endif
}

} // namespace ostrel::test
