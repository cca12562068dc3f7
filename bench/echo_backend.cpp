// ostrel_bench_echo: the benchmark's HTTP/1.1 backend. `ostrel_bench_echo PORT [THREADS]`
// listens on 127.0.0.1:PORT with one SO_REUSEPORT listener and one epoll loop per thread.
// A request with a body (Content-Length or chunked) is answered 200 with the body echoed
// (Content-Length set); one without gets "ok\n". The whole body is read before the answer,
// the same for every target measured. Keep-alive and pipelining; no TLS, no timeouts: a load
// target, not a server. Plain epoll rather than Asio so that the direct row measures the
// kernel and the load generator, not a framework.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64u << 20;
constexpr std::size_t kReadStep = 64 * 1024;
// Per wake-up, so that one large upload does not starve the other connections.
constexpr std::size_t kReadBurst = 256 * 1024;

struct Connection {
  int fd = -1;
  std::string in;
  std::string out;
  std::size_t out_sent = 0;
  bool want_write = false;
  bool close_after = false;
  bool continued = false; // 100 Continue sent for the request in hand
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
    v.remove_suffix(1);
  return v;
}

// The value of header `name` in `head` (request line first), if present.
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const std::size_t start = pos + 1;
    const std::size_t end = head.find('\n', start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name))
      return trim(line.substr(colon + 1));
    pos = end;
  }
  return std::nullopt;
}

enum class Parse { complete, partial, bad };

// Decodes a chunked body that starts at `p`; `used` is how much input it took.
Parse dechunk(std::string_view p, std::string& body, std::size_t& used) {
  body.clear();
  std::size_t i = 0;
  for (;;) {
    const std::size_t eol = p.find('\n', i);
    if (eol == std::string_view::npos)
      return Parse::partial;
    const unsigned long size = std::strtoul(std::string(p.substr(i, eol - i)).c_str(), nullptr, 16);
    i = eol + 1;
    if (size == 0) { // trailers, up to an empty line
      for (;;) {
        const std::size_t end = p.find('\n', i);
        if (end == std::string_view::npos)
          return Parse::partial;
        const bool empty = end == i || (end == i + 1 && p[i] == '\r');
        i = end + 1;
        if (empty) {
          used = i;
          return Parse::complete;
        }
      }
    }
    if (size > kMaxBody || body.size() + size > kMaxBody)
      return Parse::bad;
    if (p.size() - i < size + 2)
      return Parse::partial;
    body.append(p.substr(i, size));
    i += size;
    if (p[i] == '\r')
      ++i;
    if (p[i] != '\n')
      return Parse::bad;
    ++i;
  }
}

void respond(Connection& c, std::string_view body, bool plain, bool keep) {
  char head[160];
  const int n = std::snprintf(
      head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s\r\n",
      plain ? "text/plain" : "application/octet-stream", body.size(),
      keep ? "" : "Connection: close\r\n");
  if (c.out_sent == c.out.size()) {
    c.out.clear();
    c.out_sent = 0;
  }
  c.out.append(head, static_cast<std::size_t>(n));
  c.out.append(body);
}

// Answers every complete request in `c.in`. False: close the connection now.
bool process(Connection& c, std::string& scratch) {
  std::size_t off = 0;
  bool ok = true;
  while (off < c.in.size()) {
    const std::string_view rest = std::string_view(c.in).substr(off);
    const std::size_t head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
      ok = rest.size() <= kMaxHead;
      break;
    }
    const std::size_t head_len = head_end + 4;
    const std::string_view head = rest.substr(0, head_end + 2);
    bool keep = rest.substr(0, std::min<std::size_t>(16, head_len)).find("HTTP/1.0") ==
                std::string_view::npos;
    if (auto v = header(head, "Connection"); v && iequals(*v, "close"))
      keep = false;
    std::size_t used = 0;
    std::string_view body;
    bool has_body = true;
    const auto te = header(head, "Transfer-Encoding");
    if (te && te->size() >= 7 && iequals(te->substr(te->size() - 7), "chunked")) {
      std::size_t taken = 0;
      const Parse r = dechunk(rest.substr(head_len), scratch, taken);
      if (r == Parse::bad) {
        ok = false;
        break;
      }
      if (r == Parse::partial)
        break;
      used = head_len + taken;
      body = scratch;
    } else {
      std::size_t length = 0;
      if (auto v = header(head, "Content-Length"))
        length = std::strtoul(std::string(*v).c_str(), nullptr, 10);
      if (length > kMaxBody) {
        ok = false;
        break;
      }
      if (rest.size() - head_len < length) {
        if (!c.continued && header(head, "Expect")) {
          c.out.append("HTTP/1.1 100 Continue\r\n\r\n");
          c.continued = true;
        }
        break;
      }
      used = head_len + length;
      body = rest.substr(head_len, length);
      has_body = length > 0;
    }
    if (has_body)
      respond(c, body, false, keep);
    else
      respond(c, "ok\n", true, keep);
    off += used;
    c.continued = false;
    if (!keep) {
      c.close_after = true;
      off = c.in.size();
      break;
    }
  }
  c.in.erase(0, off);
  return ok;
}

enum class Flush { done, pending, failed };

Flush flush(Connection& c) {
  while (c.out_sent < c.out.size()) {
    const ssize_t n =
        ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN)
        return Flush::pending;
      if (errno == EINTR)
        continue;
      return Flush::failed;
    }
    c.out_sent += static_cast<std::size_t>(n);
  }
  c.out.clear();
  c.out_sent = 0;
  if (c.out.capacity() > (4u << 20))
    std::string().swap(c.out);
  return Flush::done;
}

// False when the peer is gone or the connection failed.
bool read_some(Connection& c) {
  std::size_t burst = 0;
  while (burst < kReadBurst) {
    const std::size_t have = c.in.size();
    c.in.resize(have + kReadStep);
    const ssize_t n = ::recv(c.fd, c.in.data() + have, kReadStep, 0);
    c.in.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) {
      burst += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0)
      return false;
    if (errno == EAGAIN)
      return true;
    if (errno != EINTR)
      return false;
  }
  return true;
}

void serve(std::uint16_t port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("ostrel_bench_echo: bind/listen");
    std::exit(1);
  }
  const int epoll = ::epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr; // the listener
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  std::string scratch;
  epoll_event events[256];
  for (;;) {
    const int ready = ::epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (c == nullptr) {
        int fd;
        while ((fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* fresh = new Connection;
          fresh->fd = fd;
          epoll_event e{};
          e.events = EPOLLIN | EPOLLRDHUP;
          e.data.ptr = fresh;
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
        }
        continue;
      }
      bool alive = true;
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        alive = read_some(*c) && process(*c, scratch);
      if (alive) {
        const Flush f = flush(*c);
        if (f == Flush::failed || (f == Flush::done && c->close_after)) {
          alive = false;
        } else if ((f == Flush::pending) != c->want_write) {
          c->want_write = f == Flush::pending;
          epoll_event e{};
          e.events = EPOLLIN | EPOLLRDHUP | (c->want_write ? EPOLLOUT : 0u);
          e.data.ptr = c;
          ::epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &e);
        }
      }
      if (!alive) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, nullptr);
        ::close(c->fd);
        delete c;
      }
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::thread> loops;
  for (int i = 1; i < threads; ++i)
    loops.emplace_back(serve, static_cast<std::uint16_t>(port));
  serve(static_cast<std::uint16_t>(port));
}
