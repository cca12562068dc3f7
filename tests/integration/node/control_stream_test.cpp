// The node's control stream against a stand-in router written with Python grpcio.

#include "lib/async/watch.hpp"
#include "lib/log.hpp"
#include "supervisor/status_reporter.hpp"
#include "supervisor/supervisor_state.hpp"
#include "support/child_process.hpp"
#include "support/paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using ostrel::lib::Duration;

namespace ostrel::supervisor {
namespace {

// Bounds each read of a child's output line.
constexpr auto kLineLimit = 10s;

// Runs stand_in_router.py as a child that reports events as one JSON object per output line; the
// constructor blocks until the "port" event gives the listening port, and tests pass modes such as
// "ack", "unauthenticated" or "ack-then-close".
class StandInRouter {
public:
  explicit StandInRouter(const std::string& mode, const std::string& cert = {},
                         const std::string& key = {})
      : process_(arguments(mode, cert, key)) {
    auto line = next("port");
    if (!line)
      throw std::runtime_error("the stand-in router did not start");
    port_ = (*line)["port"].get<int>();
  }

  int port() const { return port_; }

  // The next event of this kind; other events are skipped.
  std::optional<json> next(const std::string& event) {
    // At most 1000 other events are skipped; a read that returns nothing, or hitting that limit,
    // yields nullopt, and a line that is not JSON makes json::parse throw.
    for (int i = 0; i < 1000; ++i) {
      auto line = process_.read_line(kLineLimit);
      if (!line)
        return std::nullopt;
      auto value = json::parse(*line);
      if (value["event"] == event)
        return value;
    }
    return std::nullopt;
  }

private:
  static std::vector<std::string> arguments(const std::string& mode, const std::string& cert,
                                            const std::string& key) {
    std::vector<std::string> argv = {
        test::python,  std::string(test::source_dir) + "/tests/integration/node/stand_in_router.py",
        "--proto-dir", test::python_proto_dir,
        "--mode",      mode};
    // The TLS options are added only when a certificate is given, and the key travels with it.
    if (!cert.empty()) {
      argv.insert(argv.end(), {"--tls-cert", cert, "--tls-key", key});
    }
    return argv;
  }

  test::ChildProcess process_;
  int port_ = 0;
};

// Splits milliseconds into {seconds, nanoseconds}: millis(50) gives {0, 50'000'000} and
// millis(1500) gives {1, 500'000'000}.
Duration millis(std::uint32_t ms) {
  return Duration{ms / 1000, (ms % 1000) * 1'000'000};
}

// The 30 s heartbeat keeps heartbeats out of most tests, and a reconnect delay of 50 ms doubling
// up to 200 ms gives the expected sequence 0.05, 0.1, 0.2, 0.2.
RouterLinkConfig link_to(const std::string& endpoint) {
  RouterLinkConfig config;
  config.router_endpoint = endpoint;
  config.heartbeat = Duration{30, 0};
  config.connect_timeout = Duration{2, 0};
  config.reconnect_min_delay = millis(50);
  config.reconnect_max_delay = millis(200);
  return config;
}

// The reporter on an io_context of two threads, stopped through the shutdown flag.
class Reporter {
public:
  // The reporter coroutine is spawned on strand_, so work that on_strand posts there never
  // interleaves with its steps; only the watch sender is kept, and the receiver goes to the
  // coroutine.
  explicit Reporter(RouterLinkConfig config)
      : state_(SupervisorState::create("node-a", *boost::urls::parse_uri("http://127.0.0.1:1/"),
                                       Duration{1, 0})),
        strand_(asio::make_strand(io_)) {
    auto [sender, receiver] = lib::make_watch(false);
    shutdown_ = std::move(sender);
    done_ = asio::co_spawn(strand_, run_status_reporter(state_, std::move(config), receiver),
                           asio::use_future);
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  // Stopping in the destructor ends the reporter and joins its threads even when an ASSERT leaves
  // the test early.
  ~Reporter() { stop(); }

  // Ends the reporter; true when it ended by itself after the flag.
  bool stop() {
    // An empty thread list means stop already ran, so the result recorded then is returned again.
    if (threads_.empty())
      return stopped_cleanly_;
    shutdown_.send(true);
    stopped_cleanly_ = done_.wait_for(10s) == std::future_status::ready;
    // If the coroutine has not ended within 10 s, stopping the io_context forces both run() calls
    // to return so the joins cannot hang; done_ is then left unread because it never became ready.
    if (!stopped_cleanly_)
      io_.stop();
    for (auto& thread : threads_)
      thread.join();
    threads_.clear();
    // get() rethrows any error the reporter ended with.
    if (stopped_cleanly_)
      done_.get();
    return stopped_cleanly_;
  }

  // Runs `f` on the reporter's strand and waits for it.
  template <class F> void on_strand(F f) {
    // The promise and f may live on this stack frame because the call does not return until the
    // posted lambda has set the value.
    std::promise<void> ran;
    asio::post(strand_, [&] {
      f(state_);
      ran.set_value();
    });
    ran.get_future().wait();
  }

  const SupervisorState& state() const { return state_; }

private:
  // The concurrency hint of 2 matches the two threads that run io_.
  asio::io_context io_{2};
  // state_ is declared after io_ and before strand_, which is made from io_, so member order
  // matches the initializer list.
  SupervisorState state_;
  asio::strand<asio::io_context::executor_type> strand_;
  lib::WatchSender<bool> shutdown_;
  std::future<void> done_;
  std::vector<std::thread> threads_;
  bool stopped_cleanly_ = false;
};

std::vector<std::string> lines_with(const log::Capture& capture, std::string_view text) {
  std::vector<std::string> found;
  for (auto& line : capture.lines())
    if (line.find(text) != std::string::npos)
      found.push_back(line);
  return found;
}

// Waits (bounded) until the capture holds `count` lines with `text`.
std::vector<std::string> wait_for_lines(const log::Capture& capture, std::string_view text,
                                        std::size_t count) {
  // 200 tries 50 ms apart give about 10 s; on timeout the shorter list is returned so the caller's
  // size assertion reports the shortfall.
  for (int i = 0; i < 200; ++i) {
    auto found = lines_with(capture, text);
    if (found.size() >= count)
      return found;
    std::this_thread::sleep_for(50ms);
  }
  return lines_with(capture, text);
}

// Returns the text after " name=", ending at " delay_seconds=" when one follows or at the line's
// end: for "... error=x delay_seconds=0.1", "error" gives "x" and "delay_seconds" gives "0.1"; a
// missing field gives an empty string.
std::string field(const std::string& line, const std::string& name) {
  auto at = line.find(" " + name + "=");
  if (at == std::string::npos)
    return {};
  at += name.size() + 2;
  auto end = line.find(" delay_seconds=", at);
  if (name == "delay_seconds" || end == std::string::npos)
    end = line.size();
  return line.substr(at, end - at);
}

const std::string kWarn = "outbound supervisor control stream disconnected";
const std::string kConnected = "connected outbound supervisor control stream";

TEST(ControlStream, StatusesComeAtOnceOnChangesCoalescedAndOnEveryHeartbeat) {
  log::Capture capture;
  StandInRouter router("ack");
  auto config = link_to("http://127.0.0.1:" + std::to_string(router.port()) + "/");
  config.heartbeat = millis(200);
  Reporter reporter(config);

  auto first = router.next("status");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["node_id"], "node-a");
  EXPECT_EQ((*first)["supervisor_instance_id"], reporter.state().supervisor_instance_id());
  EXPECT_EQ((*first)["health_age_millis"], "18446744073709551615");
  EXPECT_EQ((*first)["server_healthy"], false);
  ASSERT_EQ(wait_for_lines(capture, kConnected, 1).size(), 1u);

  // Ten changes in one turn of the strand: the stream sees them as one.
  reporter.on_strand([](const SupervisorState& state) {
    // All ten calls run in a single strand turn, so the reporter can observe only their combined
    // result.
    for (int i = 1; i <= 10; ++i)
      state.set_last_error("change " + std::to_string(i));
  });
  std::string first_change;
  // Statuses sent before the change have no last_error and are skipped, for up to 100 statuses.
  for (int i = 0; i < 100 && first_change.empty(); ++i) {
    auto status = router.next("status");
    ASSERT_TRUE(status);
    first_change = (*status)["last_error"];
  }
  EXPECT_EQ(first_change, "change 10") << "an intermediate change was sent on its own";
  // The heartbeat keeps snapshots coming without changes.
  for (int i = 0; i < 3; ++i) {
    auto status = router.next("status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["last_error"], "change 10");
    EXPECT_EQ((*status)["health_age_millis"], "18446744073709551615");
  }
  // true means the reporter ended on the flag alone within 10 s.
  EXPECT_TRUE(reporter.stop());
  EXPECT_TRUE(lines_with(capture, kWarn).empty()) << "a stop is not a disconnect";
}

TEST(ControlStream, TokenTravelsAsBearerAuthorization) {
  struct Case {
    std::optional<std::string> token;
    json expected;
  };
  // Without a token the call carries no authorization header, which the router reports as JSON
  // null; non-ASCII UTF-8 bytes pass through unchanged.
  const Case cases[] = {
      {std::nullopt, nullptr},
      {"s3cret", "Bearer s3cret"},
      {"t\xc3\xa9st", "Bearer t\xc3\xa9st"},
  };
  // Each case builds its own router and reporter, and the wait for a status ensures the stream was
  // set up before both are torn down.
  for (const auto& c : cases) {
    StandInRouter router("ack");
    auto config = link_to("http://127.0.0.1:" + std::to_string(router.port()));
    config.node_token = c.token;
    Reporter reporter(config);
    auto call = router.next("call");
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["authorization"], c.expected);
    ASSERT_TRUE(router.next("status"));
  }
}

TEST(ControlStream, RefusedCallsBackOffDoublingUpToTheMaximum) {
  log::Capture capture;
  // The router refuses every call as unauthenticated, so no stream ever connects and each retry
  // doubles the delay up to the 0.2 s cap.
  StandInRouter router("unauthenticated");
  Reporter reporter(link_to("http://127.0.0.1:" + std::to_string(router.port()) + "/"));
  auto warnings = wait_for_lines(capture, kWarn, 4);
  ASSERT_GE(warnings.size(), 4u);
  const std::string expected[] = {"0.05", "0.1", "0.2", "0.2"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(field(warnings[i], "delay_seconds"), expected[i]) << warnings[i];
    EXPECT_NE(warnings[i].find("UNAUTHENTICATED: \"invalid node bearer token\""), std::string::npos)
        << warnings[i];
    EXPECT_NE(warnings[i].find("node=\"node-a\""), std::string::npos);
  }
  EXPECT_TRUE(lines_with(capture, kConnected).empty());
}

TEST(ControlStream, AnAcknowledgedStreamResetsTheDelay) {
  log::Capture capture;
  // The router acknowledges each stream and then closes it; after every acknowledgement the delay
  // returns to the 0.05 s minimum instead of doubling.
  StandInRouter router("ack-then-close");
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(router.port());
  Reporter reporter(link_to(endpoint));
  auto warnings = wait_for_lines(capture, kWarn, 3);
  ASSERT_GE(warnings.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(field(warnings[i], "delay_seconds"), "0.05") << warnings[i];
    EXPECT_NE(warnings[i].find("error=router closed the supervisor stream"), std::string::npos)
        << warnings[i];
  }
  auto connected = lines_with(capture, kConnected);
  ASSERT_GE(connected.size(), 3u);
  EXPECT_NE(connected[0].find("router=\"" + endpoint + "\""), std::string::npos) << connected[0];
}

// The socket accepts TCP connections but never speaks, so each attempt hits the 100 ms connect
// timeout, and because none connects the delay keeps doubling.
TEST(ControlStream, APeerThatAcceptsButNeverAnswersTimesOutWithoutReset) {
  log::Capture capture;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;
  auto config = link_to("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  config.connect_timeout = millis(100);
  Reporter reporter(config);
  // The holder thread blocks until the reporter's retries have made three connections and keeps
  // them in held, so the peer stays open but silent.
  std::thread holder([&] {
    for (int i = 0; i < 3; ++i)
      held.push_back(acceptor.accept());
  });
  auto warnings = wait_for_lines(capture, kWarn, 3);
  holder.join();
  ASSERT_GE(warnings.size(), 3u);
  const std::string expected[] = {"0.05", "0.1", "0.2"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(field(warnings[i], "delay_seconds"), expected[i]) << warnings[i];
    EXPECT_NE(warnings[i].find("connection timed out"), std::string::npos) << warnings[i];
  }
  EXPECT_TRUE(lines_with(capture, kConnected).empty());
}

TEST(ControlStream, ARefusedConnectionBacksOffWithoutReset) {
  log::Capture capture;
  int port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = closed.local_endpoint().port();
  }
  Reporter reporter(link_to("http://127.0.0.1:" + std::to_string(port)));
  auto warnings = wait_for_lines(capture, kWarn, 4);
  ASSERT_GE(warnings.size(), 4u);
  const std::string expected[] = {"0.05", "0.1", "0.2", "0.2"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(field(warnings[i], "delay_seconds"), expected[i]) << warnings[i];
    EXPECT_NE(warnings[i].find("cannot connect"), std::string::npos) << warnings[i];
  }
}

TEST(ControlStream, ATokenThatCannotBeAHeaderFailsEveryAttempt) {
  log::Capture capture;
  StandInRouter router("ack");
  auto config = link_to("http://127.0.0.1:" + std::to_string(router.port()));
  // A newline cannot appear in a header value, so each attempt fails while building its metadata,
  // before any stream is acknowledged.
  config.node_token = "line\nfeed";
  Reporter reporter(config);
  auto warnings = wait_for_lines(capture, kWarn, 2);
  ASSERT_GE(warnings.size(), 2u);
  for (const auto& line : warnings)
    EXPECT_NE(line.find("error=failed to parse metadata value"), std::string::npos) << line;
}

// Creates a CA and a server certificate for DNS name localhost with serverAuth usage in a
// directory named after the test process id, and points SSL_CERT_FILE at the CA so TLS clients in
// this process trust it.
class Tls : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("ostrel-node-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string script =
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 1 -subj '/CN=Ostrel Test CA' -keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "'/CN=localhost' -keyout server.key -out server.csr 2>/dev/null && "
        "printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-extfile ext -out server.pem 2>/dev/null";
    // The steps are joined with &&, so zero means every openssl step succeeded.
    ASSERT_EQ(std::system(script.c_str()), 0);
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// The hostname localhost matches the certificate's subjectAltName, so verification passes.
TEST_F(Tls, TrustedCertificateForTheHostConnects) {
  log::Capture capture;
  StandInRouter router("ack", path("server.pem"), path("server.key"));
  Reporter reporter(link_to("https://localhost:" + std::to_string(router.port())));
  auto status = router.next("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["node_id"], "node-a");
  EXPECT_EQ(wait_for_lines(capture, kConnected, 1).size(), 1u);
}

TEST_F(Tls, CertificateForAnotherHostIsRefused) {
  log::Capture capture;
  StandInRouter router("ack", path("server.pem"), path("server.key"));
  Reporter reporter(link_to("https://127.0.0.1:" + std::to_string(router.port())));
  auto warnings = wait_for_lines(capture, kWarn, 2);
  ASSERT_GE(warnings.size(), 2u);
  for (const auto& line : warnings)
    EXPECT_NE(line.find("TLS handshake failed"), std::string::npos) << line;
  EXPECT_TRUE(lines_with(capture, kConnected).empty());
}

// Runs the node program itself; the arguments after "--" are the server command it supervises, and
// its output is read for the connected line.
TEST_F(Tls, TheNodeProgramReportsToAnHttpsRouter) {
  StandInRouter router("ack", path("server.pem"), path("server.key"));
  const std::string endpoint = "https://localhost:" + std::to_string(router.port());
  // The program trusts the test CA through SSL_CERT_FILE, which it inherits from the fixture.
  test::ChildProcess node({test::node_bin, "--router-endpoint", endpoint, "--node-id", "node-tls",
                           "--server-url", "http://127.0.0.1:1/", "--", "/bin/sleep", "60"});
  auto status = router.next("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["node_id"], "node-tls");
  std::optional<std::string> connected;
  for (int i = 0; i < 100 && !connected; ++i) {
    auto line = node.read_line(kLineLimit);
    if (!line)
      break;
    if (line->find(kConnected) != std::string::npos)
      connected = line;
  }
  ASSERT_TRUE(connected);
  EXPECT_NE(connected->find("router=\"" + endpoint + "\""), std::string::npos) << *connected;
  // SIGTERM should end the program normally with exit status 0 within 30 s.
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.wait(30s), 0);
}

} // namespace
} // namespace ostrel::supervisor
