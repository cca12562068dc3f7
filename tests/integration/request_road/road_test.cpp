// The request road end to end: the real router binary, a Python data-slot server and a
// Python status stream, driven by curl over HTTP/1.1 and HTTP/2.

#include "lib/http/server.hpp"
#include "lib/log.hpp"
#include "router/http/app.hpp"
#include "router/pool/node_pool.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ostrel::test::read_file;

using Child = ostrel::test::ChildProcess;

// A child process with its output (and errors) in `log` and `env` added to its environment.
std::unique_ptr<Child> start_child(const std::vector<std::string>& argv, const fs::path& log,
                                   const std::vector<std::string>& env = {}) {
  return std::make_unique<Child>(argv, ostrel::test::ChildOptions{.env = env, .output_file = log});
}

// A TCP connection to the router on loopback, whose reads give up after 20 s (a bound
// against a hang, not a measure).
int connect_raw(const std::string& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// A raw HTTP/1.1 client: sends `bytes`, then reads until the router closes.
struct RawUpload {
  int fd = -1;
  std::string received;
  std::thread reader;
  RawUpload(const std::string& port, const std::string& bytes) {
    fd = connect_raw(port);
    [[maybe_unused]] auto n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    reader = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const auto got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
          break;
        received.append(buffer, static_cast<std::size_t>(got));
      }
      shutdown(fd, SHUT_RDWR);
    });
  }
  ~RawUpload() {
    if (reader.joinable())
      reader.join();
    close(fd);
  }
};

struct Reply {
  int exit_code = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    std::smatch m;
    if (std::regex_search(head, m, std::regex("\\n" + name + ": ([^\\r\\n]*)", std::regex::icase)))
      return m[1].str();
    return "";
  }
  // The final status, after any 100 Continue.
  int status() const {
    int last = 0;
    const std::regex line("(^|\\n)HTTP/[0-9.]+ ([0-9]+)");
    for (auto it = std::sregex_iterator(head.begin(), head.end(), line);
         it != std::sregex_iterator(); ++it)
      last = std::stoi((*it)[2]);
    return last;
  }
};

struct Mode {
  const char* name;
  std::vector<std::string> args;
};

// A file of `size` pseudo-random bytes, written in pieces.
void write_random_file(const fs::path& path, std::size_t size, std::mt19937& random) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint32_t> block(1 << 16);
  for (std::size_t left = size; left > 0;) {
    for (auto& word : block)
      word = random();
    const std::size_t piece = std::min(left, block.size() * sizeof(std::uint32_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(piece));
    left -= piece;
  }
}

// The SHA-256 of a file, in hex, from the system's sha256sum.
std::string sha256_of(const fs::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return "";
  char buffer[65] = {};
  const std::size_t n = std::fread(buffer, 1, 64, pipe);
  pclose(pipe);
  return std::string(buffer, n);
}

// A "Vm..." line of /proc/PID/status, in KiB; -1 when it cannot be read.
long proc_status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0)
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// What the stand-in server logged about one request body.
struct Received {
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t largest_frame = 0;
};

class Road : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("road-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    status_.reset();
    server_.reset();
    router_.reset();
    fs::remove_all(dir_);
  }

  void start_router(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{ostrel::test::router_bin, "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    router_ = start_child(argv, dir_ / "router.log", env);
    port_ = router_->wait_for("listen=127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_FALSE(port_.empty());
  }

  // The shared stand-in application server as node "n1", and a status stream for it.
  void start_node(int slots = 2, std::vector<std::string> status_args = {}) {
    const std::string proto = ostrel::test::python_proto_dir;
    const std::string source = ostrel::test::source_dir;
    server_ = start_child(
        std::vector<std::string>{ostrel::test::python,
                                 source + "/examples/ostrel_server/ostrel_server.py", "--slots",
                                 std::to_string(slots), "--target", "model=m1", "--version",
                                 "app=1", "--proto-dir", proto},
        dir_ / "server.log",
        std::vector<std::string>{"OSTREL_SERVER_HOST=127.0.0.1", "OSTREL_SERVER_PORT=0",
                                 "OSTREL_ROUTER_ENDPOINT=http://127.0.0.1:" + port_,
                                 "OSTREL_NODE_ID=n1"});
    const std::string http = server_->wait_for("listening on 127\\.0\\.0\\.1:([0-9]+)");
    const std::string here =
        std::string(ostrel::test::source_dir) + "/tests/integration/request_road/";
    std::vector<std::string> argv{ostrel::test::python, here + "status_stream.py",
                                  "--proto-dir",        proto,
                                  "--router",           "127.0.0.1:" + port_,
                                  "--server",           "http://127.0.0.1:" + http + "/",
                                  "--node-id",          "n1"};
    argv.insert(argv.end(), status_args.begin(), status_args.end());
    status_ = start_child(argv, dir_ / "status.log");
    status_->wait_for("ack");
    wait_capacity(static_cast<unsigned>(slots));
  }

  void wait_capacity(unsigned capacity) {
    wait_health("\"request_capacity\":" + std::to_string(capacity) + ",");
  }

  // Polls GET /health until its document holds `want` (bounded).
  void wait_health(const std::string& want) {
    std::string last;
    for (int i = 0; i < 200; ++i) {
      last = curl({"http://127.0.0.1:" + port_ + "/health"}).body;
      if (last.find(want) != std::string::npos)
        return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "never " << want << " in " << last;
  }

  // With `read_body` false the body stays in reply.body (for large answers). A curl run
  // beside another one keeps its reply under a `name` of its own.
  Reply curl(std::vector<std::string> args, bool read_body = true,
             const std::string& name = "reply") {
    const fs::path head = dir_ / (name + ".head"), body = dir_ / (name + ".body");
    fs::remove(head);
    fs::remove(body);
    std::string command = "curl -s -o '" + body.string() + "' -D '" + head.string() + "'";
    for (const auto& a : args)
      command += " '" + a + "'";
    Reply reply;
    reply.exit_code = WEXITSTATUS(std::system(command.c_str()));
    reply.head = read_file(head);
    if (read_body)
      reply.body = read_file(body);
    return reply;
  }

  std::string url(const std::string& path = "/execute") const {
    return "http://127.0.0.1:" + port_ + path;
  }

  Received server_received(const std::string& id) const {
    const std::string line = server_->wait_for("(request request_id=" + id + " .*)");
    std::smatch m;
    Received received;
    if (std::regex_search(line, m,
                          std::regex("bytes=([0-9]+) sha256=([0-9a-f]+) frames=[0-9]+ "
                                     "largest_frame=([0-9]+)"))) {
      received.bytes = std::stoull(m[1]);
      received.sha256 = m[2];
      received.largest_frame = std::stoull(m[3]);
    }
    return received;
  }

  std::vector<std::string> finished_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(router_->output());
    for (std::string line; std::getline(in, line);) {
      if (line.find("request_finished") != std::string::npos)
        lines.push_back(line);
    }
    return lines;
  }

  // The finished events once there are `count` of them (bounded): a trace logs when its last
  // holder lets go, which may follow the answer briefly.
  std::vector<std::string> wait_finished(std::size_t count) const {
    for (int i = 0; i < 200 && finished_lines().size() < count; ++i)
      std::this_thread::sleep_for(50ms);
    return finished_lines();
  }

  static std::string error_body(const std::string& kind, const std::string& message,
                                const std::string& id) {
    return R"({"error":{"kind":")" + kind + R"(","message":")" + message + R"("},"request_id":")" +
           id + R"(","status":"ERROR"})";
  }

  static inline int counter_ = 0;
  fs::path dir_;
  std::string port_;
  std::unique_ptr<Child> router_, server_, status_;
};

TEST_F(Road, BodiesArriveIntactBothWays) {
  start_router();
  start_node();
  std::mt19937 random(7);
  std::size_t requests = 0;
  for (std::size_t size : {std::size_t{0}, std::size_t{1024}, std::size_t{5} << 20}) {
    const fs::path input = dir_ / "input";
    write_random_file(input, size, random);
    const std::string digest = sha256_of(input);
    const std::vector<Mode> modes = {
        {"http/1.1 fixed", {}},
        {"http/1.1 chunked", {"-H", "transfer-encoding: chunked"}},
        {"h2", {"--http2-prior-knowledge"}},
    };
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::string(mode.name) + " " + std::to_string(size));
      auto args = mode.args;
      args.insert(args.end(), {"-X", "POST", "-H", "x-test-log-body: 1", "--data-binary",
                               "@" + input.string(), url()});
      const Reply reply = curl(args, false);
      ++requests;
      ASSERT_EQ(reply.status(), 200) << reply.head;
      EXPECT_EQ(sha256_of(dir_ / "reply.body"), digest);
      const std::string id = reply.header("x-request-id");
      EXPECT_EQ(reply.header("x-ostrel-node"), "n1");
      const Received received = server_received(id);
      EXPECT_EQ(received.bytes, size);
      EXPECT_EQ(received.sha256, digest);
      EXPECT_LE(received.largest_frame, 262144u);
      EXPECT_EQ(reply.header("x-declared-length"),
                mode.name == std::string("http/1.1 chunked") ? "" : std::to_string(size));
    }
  }
  const auto lines = wait_finished(requests);
  EXPECT_EQ(lines.size(), requests);
  for (const auto& line : lines)
    EXPECT_NE(line.find("finish_reason=\"completed\""), std::string::npos) << line;
}

// The server answers each piece of the body as it comes: over HTTP/1.1 the client sees the
// head and the answer to its first piece while it still holds back the rest of its body.
// The body read to its end by the answer's end, the connection serves a request sent behind
// it, and one sent after that answer.
TEST_F(Road, AnswerReachesTheClientWhileItsBodyIsStillComing) {
  start_router();
  start_node();
  const int fd = connect_raw(port_);
  const auto send_text = [fd](std::string_view text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  };
  std::string received;
  const auto receive_until = [&](std::string_view wanted) {
    char buffer[4096];
    while (received.find(wanted) == std::string::npos) {
      const auto got = recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0)
        return false;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  };
  ASSERT_TRUE(send_text("POST /execute HTTP/1.1\r\nhost: road\r\n"
                        "transfer-encoding: chunked\r\n\r\n6\r\nfirst.\r\n"));
  EXPECT_TRUE(receive_until("first.")) << received;
  EXPECT_NE(received.find("HTTP/1.1 200 "), std::string::npos) << received;
  EXPECT_EQ(received.find("second."), std::string::npos);
  const std::string body(30000, 'p');
  const std::string next = "POST /execute HTTP/1.1\r\nhost: road\r\ncontent-length: 30000\r\n\r\n";
  ASSERT_TRUE(send_text("7\r\nsecond.\r\n0\r\n\r\n" + next + body));
  EXPECT_TRUE(receive_until("0\r\n\r\n")) << received;
  EXPECT_NE(received.find("second."), std::string::npos) << received;
  // The second request came behind the first body; the third follows the second answer.
  constexpr std::string_view last_chunk = "\r\n0\r\n\r\n";
  for (int answer = 2; answer <= 3; ++answer) {
    SCOPED_TRACE(answer);
    received.erase(0, received.find(last_chunk) + last_chunk.size());
    if (answer == 3) {
      ASSERT_TRUE(send_text(next + body));
    }
    ASSERT_TRUE(receive_until(last_chunk)) << received.substr(0, 300);
    EXPECT_EQ(received.rfind("HTTP/1.1 200 ", 0), 0u) << received.substr(0, 300);
    const std::string echoed = received.substr(received.find("\r\n\r\n"));
    EXPECT_EQ(std::count(echoed.begin(), echoed.end(), 'p'), 30000);
  }
  close(fd);
  const auto lines = wait_finished(3);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines)
    EXPECT_NE(line.find("finish_reason=\"completed\""), std::string::npos) << line;
}

// A client that sends whole requests and then ends its sending side (a half-close, as
// `nc -N` does) is answered, in order, and then the connection ends; one that ends it with
// its body short gets no whole answer (the server may have begun one on the bytes it got).
TEST_F(Road, RequestsBeforeAHalfCloseAreAnsweredThenTheConnectionEnds) {
  start_router();
  start_node();
  const std::string post = "POST /execute HTTP/1.1\r\nhost: road\r\n";
  const std::string large(100000, 'z'); // more than the router reads ahead
  const struct {
    const char* name;
    std::string sent;
    std::vector<std::string> answers; // a piece of each answer's body, in order
    std::size_t zs = 0;               // how many of the large body's bytes come back
    bool cut = false;                 // the body ends short: no answer ends whole
  } rows[] = {
      {"content-length", post + "content-length: 5\r\n\r\nfirst", {"first"}},
      {"chunked", post + "transfer-encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n", {"first"}},
      {"pipelined pair",
       post + "content-length: 5\r\n\r\nfirst" + post + "content-length: 6\r\n\r\nsecond",
       {"first", "second"}},
      {"large body", post + "content-length: 100000\r\n\r\n" + large, {""}, large.size()},
      {"health", "GET /health HTTP/1.1\r\nhost: road\r\n\r\n", {R"("status":"ok")"}},
      {"body cut short", post + "content-length: 10\r\n\r\nfirst", {}, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = connect_raw(port_);
    ASSERT_EQ(send(fd, row.sent.data(), row.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(row.sent.size()));
    shutdown(fd, SHUT_WR);
    std::string received;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0)
      received.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    EXPECT_EQ(got, 0) << "the router did not end the connection";
    std::size_t at = 0;
    for (const auto& answer : row.answers) {
      at = received.find("HTTP/1.1 200 ", at);
      ASSERT_NE(at, std::string::npos) << received.substr(0, 400);
      at = received.find(answer, at);
      ASSERT_NE(at, std::string::npos) << received.substr(0, 400);
    }
    std::size_t final_heads = 0; // (an interim 100 may come first)
    for (auto head = received.find("HTTP/1.1 "); head != std::string::npos;
         head = received.find("HTTP/1.1 ", head + 1))
      final_heads += received.compare(head, 13, "HTTP/1.1 100 ") != 0;
    if (row.cut) {
      EXPECT_LE(final_heads, 1u) << received.substr(0, 400);
      EXPECT_EQ(received.find("\r\n0\r\n\r\n"), std::string::npos) << received.substr(0, 400);
    } else {
      EXPECT_EQ(final_heads, row.answers.size()) << received.substr(0, 400);
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(received.begin(), received.end(), 'z')), row.zs);
  }
  const auto lines = wait_finished(6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("finish_reason=\"completed\"") != std::string::npos;
                          }),
            5);
  wait_health(R"("request_capacity":2,"requests_in_progress":0,"requests_waiting":0})");
}

// The end of an empty chunked body split from its last chunk across reads: the router waits
// for the rest instead of offering its parser the same bytes again.
TEST_F(Road, ChunkedBodyWhoseEndComesInALaterReadIsTakenWhole) {
  start_router();
  start_node();
  const struct {
    const char* first;
    const char* rest;
  } splits[] = {{"0\r\n", "\r\n"}, {"0\r\n\r", "\n"}, {"0\r\n", "x-trailer: 1\r\n\r\n"}};
  for (const auto& split : splits) {
    SCOPED_TRACE(split.first + std::string(" | ") + split.rest);
    const int fd = connect_raw(port_);
    const std::string head =
        "POST /execute HTTP/1.1\r\nhost: road\r\ntransfer-encoding: chunked\r\n\r\n";
    const std::string first = head + split.first;
    ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first.size()));
    std::this_thread::sleep_for(200ms); // so that the rest comes in a read of its own
    const std::string_view rest = split.rest;
    ASSERT_EQ(send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    std::string received;
    char buffer[4096];
    while (received.find("\r\n0\r\n\r\n") == std::string::npos) {
      const auto got = recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0)
        break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    EXPECT_EQ(received.rfind("HTTP/1.1 200 ", 0), 0u) << received;
    EXPECT_NE(received.find("\r\n0\r\n\r\n"), std::string::npos) << received;
  }
  const auto lines = wait_finished(3);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines)
    EXPECT_NE(line.find("finish_reason=\"completed\""), std::string::npos) << line;
}

// 200 MiB each way, fixed-length and chunked: both bodies intact, and the router's resident
// memory grows by far less than one body while they pass.
TEST_F(Road, LargeBodiesStreamThroughBoundedMemory) {
  // A small sanitizer quarantine, so that freed frames do not count as resident memory.
  start_router({}, {"ASAN_OPTIONS=quarantine_size_mb=8:detect_leaks=1"});
  start_node(1);
  std::mt19937 random(11);
  const fs::path input = dir_ / "input";
  const std::size_t size = std::size_t{200} << 20;
  write_random_file(input, size, random);
  const std::string digest = sha256_of(input);
  const std::vector<Mode> modes = {
      {"http/1.1 chunked", {"-H", "transfer-encoding: chunked"}},
      {"h2 fixed", {"--http2-prior-knowledge"}},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    const long before = proc_status_kib(router_->pid(), "VmRSS");
    std::atomic<bool> running{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      for (int i = 0; i < 6000 && running; ++i) {
        const long rss = proc_status_kib(router_->pid(), "VmRSS");
        if (rss > peak)
          peak = rss;
        std::this_thread::sleep_for(20ms);
      }
    });
    auto args = mode.args;
    args.insert(args.end(), {"-X", "POST", "-H", "x-test-log-body: 1", "--data-binary",
                             "@" + input.string(), url()});
    const Reply reply = curl(args, false);
    running = false;
    sampler.join();
    ASSERT_EQ(reply.status(), 200) << reply.head;
    EXPECT_EQ(sha256_of(dir_ / "reply.body"), digest);
    const Received received = server_received(reply.header("x-request-id"));
    EXPECT_EQ(received.bytes, size);
    EXPECT_EQ(received.sha256, digest);
    EXPECT_LE(received.largest_frame, 262144u);
    EXPECT_LT(peak - before, 64L * 1024)
        << "VmRSS grew from " << before << " KiB to " << peak << " KiB";
  }
  fs::remove(input);
  fs::remove(dir_ / "reply.body");
}

TEST_F(Road, HeadersForwardedAndStripped) {
  start_router();
  start_node();
  const Reply reply = curl({"-X",
                            "POST",
                            "--data-binary",
                            "x",
                            "-H",
                            "x-test-echo-headers: 1",
                            "-H",
                            "x-ostrel-node: n1",
                            "-H",
                            "x-request-id: mine",
                            "-H",
                            "Connection: x-hop",
                            "-H",
                            "x-hop: 1",
                            "-H",
                            "x-keep: 2",
                            "-H",
                            "x-keep: 3",
                            "-H",
                            "te: trailers",
                            url()});
  ASSERT_EQ(reply.status(), 200);
  const std::string seen = reply.header("x-seen-headers");
  const std::string id = reply.header("x-request-id");
  EXPECT_NE(id, "mine");
  EXPECT_NE(seen.find("[\"x-request-id\", \"" + id + "\"], [\"content-length\", \"1\"]]"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("[\"x-keep\", \"2\"], [\"x-keep\", \"3\"]"), std::string::npos) << seen;
  for (const char* gone : {"host", "x-ostrel-node", "\"mine\"", "x-hop", "\"te\"", "connection"})
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << " in " << seen;
  const auto lines = wait_finished(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("request_id=\"" + id + "\" node=\"n1\" http_status=200"),
            std::string::npos)
      << lines[0];
}

TEST_F(Road, ErrorAnswersFromRealSituations) {
  start_router({"--max-request-bytes", "1000"});
  start_node();
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* kind;
    const char* message;
    const char* reason;
    // The other answer the same situation may get, by which side sees the slot go first.
    const char* or_message = nullptr;
  };
  const std::vector<Row> rows = {
      {"declared length over the limit",
       {"--data-binary", std::string(1001, 'a')},
       413,
       "request_too_large",
       "request body is too large",
       "request_rejected"},
      {"streamed body over the limit",
       // The server holds its answer until the body ends, so the limit decides it.
       {"-H", "transfer-encoding: chunked", "-H", "x-test-head-after-body: 1", "--data-binary",
        std::string(1001, 'a')},
       413,
       "request_too_large",
       "request body is too large",
       "request_rejected"},
      {"unreadable Content-Length",
       {"-H", "content-length: 1x", "--data-binary", "x"},
       400,
       "invalid_request",
       "invalid Content-Length",
       "request_rejected"},
      {"server gone before the head",
       {"-H", "x-test-abort: head", "--data-binary", "x"},
       502,
       "server_transport",
       "Ostrel Server tunnel failed; execution outcome is unknown and was not retried",
       "tunnel_disconnected",
       // the body task failed on the slot's dead stream before the slot's close arrived
       "tunnel failed; execution outcome is unknown and was not retried"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto args = row.args;
    args.insert(args.end(), {"-X", "POST", url()});
    const Reply reply = curl(args);
    EXPECT_EQ(reply.status(), row.status) << reply.head;
    const std::string id = reply.header("x-request-id");
    if (row.or_message != nullptr && reply.body == error_body(row.kind, row.or_message, id)) {
      SUCCEED();
    } else {
      EXPECT_EQ(reply.body, error_body(row.kind, row.message, id));
    }
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("retry-after"), "");
    EXPECT_EQ(reply.header("x-ostrel-node"), "");
    router_->wait_for("request_id=\"" + id + "\" .* http_status=" + std::to_string(row.status) +
                      " .*finish_reason=\"" + row.reason + "\"");
    wait_capacity(2);
  }
}

TEST_F(Road, NoNodeAndQueueFull) {
  struct Row {
    std::vector<std::string> router_args;
    const char* kind;
    const char* message;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {{"--queue-wait-timeout-seconds", "0.2"},
       "no_node",
       "no compatible node has an available slot",
       "queue_timeout"},
      {{"--max-queued-requests", "0"}, "router_busy", "router queue is full", "queue_full"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    start_router(row.router_args);
    for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
      const Reply reply = curl({proto, "-X", "POST", "--data-binary", "x", url()});
      EXPECT_EQ(reply.status(), 503) << reply.head;
      const std::string id = reply.header("x-request-id");
      EXPECT_EQ(reply.header("retry-after"), "1");
      EXPECT_EQ(reply.body, error_body(row.kind, row.message, id));
      router_->wait_for("request_id=\"" + id + "\" node=\"\" http_status=503 .*request_bytes=0 " +
                        "response_bytes=0 finish_reason=\"" + row.reason + "\"");
    }
    router_.reset();
  }
}

TEST_F(Road, HealthDocumentsAndRoutes) {
  start_router();
  const Reply get = curl({url("/health")});
  EXPECT_EQ(get.status(), 503);
  const std::regex document(
      R"(\{"gpu_count":null,"instance_id":"[0-9a-f-]{36}","load":\{"request_capacity":0,)"
      R"("requests_in_progress":0,"requests_waiting":0\},"started_at":"[0-9T:.-]{26}Z",)"
      R"("status":"unavailable","target":\{\},"versions":\{\}\})");
  EXPECT_TRUE(std::regex_match(get.body, document)) << get.body;
  const Reply head = curl({"-I", url("/health")});
  EXPECT_EQ(head.status(), 503);
  EXPECT_EQ(head.header("content-type"), "application/json");
  // curl -I writes the head where the body would go: no JSON may follow it.
  EXPECT_EQ(head.body.find('{'), std::string::npos) << head.body;
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    const Reply post_health = curl({proto, "-X", "POST", url("/health")});
    EXPECT_EQ(post_health.status(), 405);
    EXPECT_EQ(post_health.header("allow"), "GET, HEAD");
    const Reply get_execute = curl({proto, url("/execute")});
    EXPECT_EQ(get_execute.status(), 405);
    EXPECT_EQ(get_execute.header("allow"), "POST");
    for (const char* path : {"/", "/health/", "/execute/x"}) {
      const Reply other = curl({proto, url(path)});
      EXPECT_EQ(other.status(), 200) << path;
      EXPECT_EQ(other.header("grpc-status"), "12") << path;
      EXPECT_EQ(other.header("content-type"), "application/grpc") << path;
      EXPECT_TRUE(other.body.empty()) << path;
    }
  }

  start_node();
  const Reply ok = curl({url("/health")});
  EXPECT_EQ(ok.status(), 200);
  EXPECT_NE(ok.body.find(R"("load":{"request_capacity":2,"requests_in_progress":0,)"
                         R"("requests_waiting":0})"),
            std::string::npos);
  EXPECT_NE(ok.body.find(R"("status":"ok","target":{"model":"m1"},"versions":{"app":"1"}})"),
            std::string::npos)
      << ok.body;
}

TEST_F(Road, ServerBusyAnswerCoolsTheNodeUntilItsNextStatus) {
  // Long status interval and no heartbeat: only the next status can end the cool-down.
  start_router({"--status-check-interval-seconds", "60", "--max-status-age-seconds", "120",
                "--node-retention-seconds", "600"});
  start_node(2, {"--interval", "0"});
  const Reply busy = curl({"-X", "POST", "-H", "x-test-status: 503", "--data-binary", "b", url()});
  EXPECT_EQ(busy.status(), 503);
  EXPECT_EQ(busy.body, "b");
  EXPECT_EQ(busy.header("x-ostrel-node"), "n1");
  const Reply health = curl({url("/health")});
  EXPECT_EQ(health.status(), 200);
  EXPECT_NE(health.body.find(R"("request_capacity":0,)"), std::string::npos) << health.body;
  status_->write_line("status");
  wait_capacity(2);
}

TEST_F(Road, ClientGoneWhileDownloadingReleasesEverything) {
  start_router();
  start_node();
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    // The answer is far larger than curl reads before its time runs out.
    const Reply cut = curl({proto, "--max-time", "1", "--limit-rate", "100k", "-X", "POST", "-H",
                            "x-test-response-bytes: 1073741824", "--data-binary", "x", url()});
    EXPECT_NE(cut.exit_code, 0);
    const std::string id = cut.header("x-request-id");
    server_->wait_for("cancel request_id=" + id + " reason=client_disconnected");
    router_->wait_for("request_id=\"" + id + "\" node=\"n1\" http_status=200 .*finish_reason=\"" +
                      "client_disconnected\"");
    wait_capacity(2);
    EXPECT_NE(curl({url("/health")}).body.find(R"("requests_in_progress":0,)"), std::string::npos);
  }
}

TEST_F(Road, ClientGoneWhileUploadingReleasesEverything) {
  start_router();
  start_node();
  const fs::path input = dir_ / "input";
  std::mt19937 random(3);
  write_random_file(input, std::size_t{64} << 20, random);
  std::vector<std::string> seen;
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    // curl gives up long before its slow upload is through.
    const Reply cut =
        curl({proto, "--max-time", "1", "--limit-rate", "200k", "-X", "POST", "-H",
              "x-test-response-bytes: 1", "--data-binary", "@" + input.string(), url()});
    EXPECT_NE(cut.exit_code, 0);
    // The client's request id is in the router's line (curl may not have kept the head).
    std::string line;
    for (int i = 0; i < 200 && line.empty(); ++i) {
      for (const auto& candidate : finished_lines()) {
        if (candidate.find("finish_reason=\"client_disconnected\"") != std::string::npos &&
            std::find(seen.begin(), seen.end(), candidate) == seen.end())
          line = candidate;
      }
      if (line.empty())
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(line.empty()) << router_->output();
    seen.push_back(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"re(request_id="([0-9a-f-]+)")re")));
    const std::string id = m[1];
    EXPECT_NE(line.find("node=\"n1\""), std::string::npos) << line;
    EXPECT_NE(line.find("finish_reason=\"client_disconnected\""), std::string::npos) << line;
    server_->wait_for("cancel request_id=" + id + " reason=client_disconnected");
    wait_health(R"("request_capacity":2,"requests_in_progress":0,"requests_waiting":0})");
  }
}

// Many concurrent requests over two slots: every slot is reused many times, and every
// request still gets its own answer, with one "request_finished" line each.
TEST_F(Road, ConcurrentRequestsReuseFewSlots) {
  start_router();
  start_node(2);
  const fs::path input = dir_ / "input";
  std::mt19937 random(5);
  write_random_file(input, 3000, random);
  struct Run {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Run> runs = {
      {"h2", {"-n", "400", "-c", "4", "-m", "8"}},
      {"http/1.1", {"--h1", "-n", "200", "-c", "8"}},
  };
  std::size_t total = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    std::string command = "h2load -d '" + input.string() + "'";
    for (const auto& a : run.args)
      command += " " + a;
    command += " " + url() + " > '" + (dir_ / "h2load.out").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string out = read_file(dir_ / "h2load.out");
    const std::string n = run.args[run.args[0] == "--h1" ? 2 : 1];
    total += std::stoul(n);
    EXPECT_NE(out.find(n + " succeeded, 0 failed, 0 errored"), std::string::npos) << out;
    EXPECT_NE(out.find("status codes: " + n + " 2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos)
        << out;
  }
  wait_health(R"("request_capacity":2,"requests_in_progress":0,"requests_waiting":0})");
  const auto lines = wait_finished(total);
  EXPECT_EQ(lines.size(), total);
  std::set<std::string> ids;
  const std::regex fields(
      R"re(request_finished request_id="([0-9a-f-]{36})" node="n1" http_status=200 )re"
      R"re(queue_wait_ms=[0-9]+ duration_ms=[0-9]+ request_bytes=3000 response_bytes=3000 )re"
      R"re(finish_reason="completed")re");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, fields)) << line;
    ids.insert(m[1]);
  }
  EXPECT_EQ(ids.size(), total);
}

// An answer that ends before the request body did: the client gets it, the server gets a
// Cancel, and the slot is retired rather than reused (the server reconnects it).
TEST_F(Road, EarlyAnswerRetiresTheSlot) {
  start_router();
  start_node(1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The answer comes with 1,000 of the 200,000 bytes sent; the client then only reads.
    RawUpload client(port_, "POST /execute HTTP/1.1\r\nhost: x\r\ncontent-length: 200000\r\n"
                            "x-test-early: 1\r\nx-test-status: 201\r\n\r\n" +
                                std::string(1000, 'b'));
    client.reader.join();
    Reply reply;
    reply.head = client.received.substr(0, client.received.find("\r\n\r\n"));
    EXPECT_EQ(reply.status(), 201) << client.received;
    const std::string id = reply.header("x-request-id");
    router_->wait_for("request_id=\"" + id +
                      "\" node=\"n1\" http_status=201 .*finish_reason=\"completed\"");
    server_->wait_for("cancel request_id=" + id + " reason=request_rejected");
    // Retired: the router ends the slot's stream with the Cancel's reason.
    const std::regex ends("slot slot-0 ended: [^\n]*request_rejected");
    std::size_t count = 0;
    for (int i = 0; i < 200 && count < static_cast<std::size_t>(round) + 1; ++i) {
      const std::string text = server_->output();
      count = static_cast<std::size_t>(std::distance(
          std::sregex_iterator(text.begin(), text.end(), ends), std::sregex_iterator()));
      if (count < static_cast<std::size_t>(round) + 1)
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(count, static_cast<std::size_t>(round) + 1) << server_->output();
    wait_capacity(1);
    const Reply next = curl({"-X", "POST", "--data-binary", "after", url()});
    EXPECT_EQ(next.status(), 200);
    EXPECT_EQ(next.body, "after");
  }
}

// gRPC needs HTTP/2: the gateway's two methods over HTTP/1.1 are not run.
TEST_F(Road, GatewayCallsOverHttp1AreRefused) {
  start_router();
  const fs::path empty_message = dir_ / "message";
  std::ofstream(empty_message, std::ios::binary) << std::string(5, '\0');
  for (const char* method : {"ConnectSupervisor", "ConnectSlot"}) {
    SCOPED_TRACE(method);
    const std::string path = std::string("/ostrel.gateway.v1.RouterGateway/") + method;
    const std::vector<std::string> call = {"-X",
                                           "POST",
                                           "-H",
                                           "content-type: application/grpc",
                                           "--data-binary",
                                           "@" + empty_message.string()};
    auto h1 = call;
    h1.insert(h1.begin(), "--http1.1");
    h1.push_back(url(path));
    const Reply refused = curl(h1);
    EXPECT_EQ(refused.status(), 505) << refused.head;
    EXPECT_EQ(refused.body, "gRPC calls need HTTP/2\n");
    EXPECT_EQ(refused.header("grpc-status"), "");
    // Over HTTP/2 the same call runs, and its empty first message is refused by gRPC status.
    auto h2 = call;
    h2.insert(h2.begin(), "--http2-prior-knowledge");
    h2.push_back(url(path));
    const Reply ran = curl(h2);
    EXPECT_EQ(ran.status(), 200) << ran.head;
    EXPECT_NE(ran.header("grpc-status"), "") << ran.head;
    EXPECT_NE(ran.header("grpc-status"), "0") << ran.head;
  }
}

TEST_F(Road, ClientGoneWhileQueuedReleasesItsPermit) {
  start_router();
  start_node(1);
  // One slot: the first request holds it, the second queues until curl gives up.
  std::thread holder([&] {
    Reply r = curl({"-X", "POST", "-H", "x-test-delay-ms: 2500", "--data-binary", "h", url()}, true,
                   "holder");
    EXPECT_EQ(r.status(), 200);
  });
  std::this_thread::sleep_for(500ms);
  // More body than the router reads ahead: its reader has stopped when the client leaves.
  const fs::path input = dir_ / "input";
  std::mt19937 random(7);
  write_random_file(input, 100000, random);
  const Reply queued =
      curl({"--max-time", "1", "-X", "POST", "--data-binary", "@" + input.string(), url()});
  EXPECT_NE(queued.exit_code, 0);
  router_->wait_for(
      R"(node="" http_status=0 queue_wait_ms=[0-9]+ .*finish_reason="client_disconnected")");
  EXPECT_NE(curl({url("/health")}).body.find(R"("requests_waiting":0})"), std::string::npos);
  holder.join();
}

TEST_F(Road, SigtermLetsTheRequestInFlightFinish) {
  start_router();
  start_node();
  std::thread client([&] {
    Reply r = curl({"-X", "POST", "-H", "x-test-delay-ms: 1500", "--data-binary", "late", url()});
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, "late");
  });
  wait_health(R"("requests_in_progress":1,)");
  kill(router_->pid(), SIGTERM);
  client.join();
  // The node's streams stay open; once no request needs them they are ended, well before
  // the 10 s drain bound would close them.
  EXPECT_EQ(router_->wait(8s), 0) << router_->output();
}

// The router's application and listener in this process, so that the drain's bound can be
// short; the slot peer, the status stream and the clients are real processes as above.
class RoadDrainBound : public Road {
protected:
  void start_in_process(ostrel::http::ServerOptions options) {
    pool_ = ostrel::router::pool::NodePool::create({});
    open_ = ostrel::router::http::OpenRequests::create();
    server_http_ = std::make_shared<ostrel::http::Server>(
        io_, ostrel::router::http::app(pool_, open_), options);
    server_http_->bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = std::to_string(server_http_->local_endpoint().port());
    served_ = served_promise_.get_future();
    boost::asio::co_spawn(io_, server_http_->run(),
                          [this](std::exception_ptr) { served_promise_.set_value(); });
    for (int i = 0; i < 4; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    Road::TearDown();
    if (server_http_) {
      server_http_->stop();
      served_.wait_for(20s);
    }
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
  }
  void drain() {
    boost::asio::co_spawn(io_, ostrel::router::http::drain_router(server_http_, open_),
                          boost::asio::detached);
  }
  void cut_at_the_bound(bool grace);
  std::uint64_t leases_held() {
    std::uint64_t held = 0;
    pool_->with_state([&](ostrel::router::pool::PoolState& state) {
      for (const auto& node : state.nodes)
        held += node.in_flight;
    });
    return held;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::shared_ptr<ostrel::router::pool::NodePool> pool_;
  std::shared_ptr<ostrel::router::http::OpenRequests> open_;
  std::shared_ptr<ostrel::http::Server> server_http_;
  std::promise<void> served_promise_;
  std::future<void> served_;
  std::vector<std::thread> threads_;
};

// At the drain's bound: uploads in flight whose answers the server holds, answers under way
// and requests still queued. The uploads' body tasks must end before their connections go,
// and no lease may be left; with `grace` each request also ends with what is true of it.
void RoadDrainBound::cut_at_the_bound(bool grace) {
  {
    ostrel::log::Capture capture;
    ostrel::http::ServerOptions options;
    options.drain_timeout = 300ms;
    // With grace, room for a reset to pass the answer bytes already in the socket's buffers
    // (the drain ends as soon as the connections have closed).
    options.bound_grace = grace ? 10s : 0s;
    start_in_process(options);
    start_node(4);
    const std::string hold = "x-test-head-after-body: 1";
    // HTTP/1.1: 1,000 of 1,000,000 bytes sent.
    RawUpload h1_upload(port_, "POST /execute HTTP/1.1\r\nhost: x\r\ncontent-length: 1000000\r\n" +
                                   hold + "\r\n\r\n" + std::string(1000, 'u'));
    // HTTP/2: the upload comes from curl's standard input, which stays open.
    const fs::path h2_head = dir_ / "h2.head", h2_body = dir_ / "h2.body";
    const std::string h2_command = "curl -s --http2-prior-knowledge -X POST -T - -H '" + hold +
                                   "' -o '" + h2_body.string() + "' -D '" + h2_head.string() +
                                   "' " + url();
    FILE* h2_upload = popen(h2_command.c_str(), "w");
    ASSERT_NE(h2_upload, nullptr);
    std::fwrite(std::string(1000, 'u').data(), 1, 1000, h2_upload);
    std::fflush(h2_upload);
    // Answers under way (far longer than the test), and two requests queued behind the four
    // slots.
    std::vector<std::thread> clients;
    std::map<std::string, Reply> replies;
    std::mutex replies_mutex;
    const auto run = [&](const std::string& name, std::vector<std::string> args) {
      clients.emplace_back([&, name, args] {
        const fs::path head = dir_ / (name + ".head"), body = dir_ / (name + ".body");
        std::string command = "curl -sS -o '" + body.string() + "' -D '" + head.string() + "'";
        for (const auto& a : args)
          command += " '" + a + "'";
        command += " 2> '" + (dir_ / (name + ".err")).string() + "'";
        Reply reply;
        reply.exit_code = WEXITSTATUS(std::system(command.c_str()));
        reply.head = read_file(head);
        reply.body = read_file(body).substr(0, 4096);
        std::lock_guard lock(replies_mutex);
        replies[name] = reply;
      });
    };
    const std::string endless = "x-test-response-bytes: 10737418240";
    run("streaming", {"--http1.1", "-X", "POST", "-H", endless, "--data-binary", "s", url()});
    // nghttp shows the frames it receives: the reset itself.
    const fs::path one_byte = dir_ / "one", h2_frames = dir_ / "h2.frames";
    std::ofstream(one_byte) << "s";
    clients.emplace_back([&, endless] {
      const std::string command = "nghttp -nv -d '" + one_byte.string() + "' -H '" + endless +
                                  "' " + url() + " > '" + h2_frames.string() + "' 2>&1";
      [[maybe_unused]] int status = std::system(command.c_str());
    });
    wait_health(R"("requests_in_progress":4,"requests_waiting":0})");
    for (const char* proto : {"--http1.1", "--http2-prior-knowledge"})
      run(std::string("queued") + proto, {proto, "-X", "POST", "--data-binary", "q", url()});
    wait_health(R"("requests_in_progress":4,"requests_waiting":2})");

    drain();
    ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
    for (auto& client : clients)
      client.join();
    const int h2_exit = pclose(h2_upload);
    h1_upload.reader.join();
    for (int i = 0; i < 200 && leases_held() != 0; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(leases_held(), 0u);

    if (grace) {
      const std::string unknown =
          "Ostrel Server tunnel failed; execution outcome is unknown and was not retried";
      EXPECT_NE(h1_upload.received.find("HTTP/1.1 502 "), std::string::npos) << h1_upload.received;
      EXPECT_NE(h1_upload.received.find(unknown), std::string::npos) << h1_upload.received;
      Reply h2_reply;
      h2_reply.head = read_file(h2_head);
      h2_reply.body = read_file(h2_body);
      EXPECT_EQ(h2_reply.status(), 502) << h2_reply.head << " exit " << h2_exit;
      EXPECT_EQ(h2_reply.body,
                error_body("server_transport", unknown, h2_reply.header("x-request-id")));
      for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(proto);
        const Reply& queued = replies[std::string("queued") + proto];
        EXPECT_EQ(queued.status(), 503) << queued.head;
        EXPECT_EQ(queued.header("retry-after"), "1");
        EXPECT_EQ(queued.body, error_body("no_node", "no compatible node has an available slot",
                                          queued.header("x-request-id")));
      }
      // Cut before the end: HTTP/1.1 closes before the last chunk, HTTP/2 resets the stream.
      const Reply& streaming = replies["streaming"];
      EXPECT_EQ(streaming.status(), 200) << streaming.head;
      EXPECT_EQ(streaming.exit_code, 18) << read_file(dir_ / "streaming.err");
      const std::string frames = read_file(h2_frames);
      EXPECT_NE(frames.find(":status: 200"), std::string::npos);
      EXPECT_TRUE(std::regex_search(
          frames, std::regex(R"(recv RST_STREAM frame [^\n]*\n *\(error_code=INTERNAL_ERROR)")))
          << frames.substr(frames.size() > 2000 ? frames.size() - 2000 : 0);
      std::vector<std::string> finished;
      for (int i = 0; i < 200 && finished.size() < 6; ++i) {
        finished.clear();
        for (const auto& line : capture.lines()) {
          if (line.find("request_finished") != std::string::npos)
            finished.push_back(line);
        }
        if (finished.size() < 6)
          std::this_thread::sleep_for(20ms);
      }
      ASSERT_EQ(finished.size(), 6u);
      std::map<std::string, int> outcomes;
      for (const auto& line : finished) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            line, m, std::regex(R"re(http_status=([0-9]+) .*finish_reason="([a-z_]+)")re")))
            << line;
        ++outcomes[m[1].str() + " " + m[2].str()];
      }
      const std::map<std::string, int> want = {
          {"502 tunnel_disconnected", 2}, {"200 tunnel_disconnected", 2}, {"503 queue_timeout", 2}};
      EXPECT_EQ(outcomes, want);
    }
  }
}

TEST_F(RoadDrainBound, EveryRequestEndsTruthfully) {
  cut_at_the_bound(true);
}

// No grace after the bound: the connections are closed while their handlers still run.
TEST_F(RoadDrainBound, NothingOutlivesTheConnections) {
  cut_at_the_bound(false);
}

} // namespace
