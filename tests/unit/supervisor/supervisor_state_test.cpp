/*
 * Tests SupervisorState: how creation checks its inputs, the identity that copies share, the
 * choice of probe source address, and health probes against a local CannedServer speaking HTTP or
 * HTTPS. The Probe fixture runs each refresh_health call as a coroutine on one io_context that all
 * probes in a test share, and then compares the returned error with the StatusRecord read back
 * from the state. Each case sets the server's canned response before it probes, and afterwards
 * checks the requests and peer addresses the server recorded.
 */
#include "canned_server.hpp"
#include "lib/log.hpp"
#include "supervisor/supervisor_state.hpp"
#include "test_certs.hpp"

#include <boost/url/parse.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace ostrel::supervisor {
namespace {

using test::CannedServer;

// A health reply the probe accepts; later tests check that its instance id "inst-a", worker count
// 2 and target survive a failed probe.
constexpr const char* BODY =
    R"({"status":"ok","instance_id":"inst-a","worker_count":2,"busy_workers":0,)"
    R"("target":{"model":"m"},"versions":{"app":"1"}})";

boost::urls::url parse(const std::string& text) {
  // Every URL in these tests is a well-formed URI, so the parse result is dereferenced directly
  // and only SupervisorState::create decides whether it is accepted.
  return boost::urls::url(*boost::urls::parse_uri(text));
}

// Turns create's outcome into one string, "ok" or the lib::Error message, so a table can compare
// successes and failures with a single EXPECT_EQ.
std::string create_error(const std::string& node, const std::string& url, lib::Duration timeout) {
  try {
    (void)SupervisorState::create(node, parse(url), timeout);
    return "ok";
  } catch (const lib::Error& error) {
    return error.what();
  }
}

// The rejected rows carry several faults at once, which shows the order of the checks. The
// 65-character id with an ftp URL and zero timeout reports only the id. The ftp URL with zero
// timeout reports only the scheme, and the path with zero timeout reports only the origin. The
// scheme match ignores case, a missing final slash is fine, and the smallest positive duration {0,
// 1} passes.
TEST(SupervisorStateCreate, ChecksIdentifierSchemeOriginAndTimeoutInOrder) {
  const lib::Duration second{1, 0};
  const std::string long_id(65, 'a');
  const struct {
    std::string node;
    std::string url;
    lib::Duration timeout;
    std::string expected;
  } cases[] = {
      {"node-1", "http://127.0.0.1:8000/", second, "ok"},
      {"node-1", "https://server.example", second, "ok"}, // no final slash
      {"node-1", "HTTP://127.0.0.1:8000/", second, "ok"},
      {long_id, "ftp://x/", {}, "invalid node identifier \"" + long_id + "\""},
      {"node-1", "ftp://127.0.0.1/", {}, "server URL must use http or https"},
      {"node-1", "http://127.0.0.1/x", {}, "server URL must be an HTTP origin"},
      {"node-1", "http://127.0.0.1/?q=1", second, "server URL must be an HTTP origin"},
      {"node-1", "http://127.0.0.1/#f", second, "server URL must be an HTTP origin"},
      {"node-1", "http:opaque", second, "server URL must be an HTTP origin"},
      {"node-1", "http://127.0.0.1/", {}, "health timeout must be positive"},
      {"node-1", "http://127.0.0.1/", lib::Duration{0, 1}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(create_error(c.node, c.url, c.timeout), c.expected);
  }
}

// Copies return the very same node id object (equal addresses). The instance id has the
// 36-character lowercase UUID form with version digit '4' at index 14, and each create makes a new
// one. A fresh state holds a default status and no success time.
TEST(SupervisorStateCreate, IdentityIsFixedAndSharedByCopies) {
  const auto state = SupervisorState::create("node-1", parse("http://127.0.0.1:1/"), {1, 0});
  const auto copy = state;
  EXPECT_EQ(copy.node_id(), "node-1");
  EXPECT_EQ(&copy.node_id(), &state.node_id());
  const std::string& id = state.supervisor_instance_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(SupervisorState::create("node-1", parse("http://127.0.0.1:1/"), {1, 0})
                .supervisor_instance_id(),
            id);
  const StatusRecord initial = state.read_status();
  EXPECT_EQ(initial.status, proto::SupervisorStatus{});
  EXPECT_FALSE(initial.last_success_at.has_value());
}

TEST(ProbeSourceAddress, LoopbackForNonLoopbackLiteralsOnly) {
  const struct {
    const char* host;
    const char* source;
  } cases[] = {
      {"127.0.0.1", ""},
      {"127.8.9.10", ""},
      {"[::1]", ""},
      {"::1", ""},
      {"localhost", ""},
      {"server.example", ""},
      {"0.0.0.0", "127.0.0.1"},
      {"10.1.2.3", "127.0.0.1"},
      {"[::]", "::1"},
      {"[fd00::2]", "::1"},
      {"[::ffff:127.0.0.1]", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto source = probe_source_address(c.host);
    // A missing source compares as the empty string.
    EXPECT_EQ(source ? source->to_string() : "", c.source);
  }
}

class Probe : public ::testing::Test {
protected:
  // run_for caps a hung probe at 20 s, and the readiness check then turns it into an exception
  // instead of a blocked test. restart is required because the context stops when it runs out of
  // work, and a later run_for would otherwise return at once. get() returns the coroutine's
  // optional error, or rethrows what it threw.
  std::optional<lib::Error> probe(const SupervisorState& state) {
    auto done = boost::asio::co_spawn(ioc_, state.refresh_health(), boost::asio::use_future);
    ioc_.run_for(std::chrono::seconds(20));
    ioc_.restart();
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      throw std::runtime_error("probe did not finish");
    return done.get();
  }
  // Defaults are a 5 s health timeout and options with no CA file.
  static SupervisorState state_for(const std::string& url, lib::Duration timeout = {5, 0},
                                   HealthClientOptions options = {}) {
    return SupervisorState::create("node-1", parse(url), timeout, std::move(options));
  }
  static std::string message(const std::optional<lib::Error>& error) {
    return error ? error->what() : "ok";
  }

  boost::asio::io_context ioc_;
};

// One server and one state serve every row, with a new response before each probe. A 302 counts as
// success and its Location is not visited. Error texts name the full health URL. The last row has
// no Content-Length, so the client must read the body until the connection closes.
TEST_F(Probe, StatusCodesDecideAndRedirectsAreNotFollowed) {
  CannedServer server("127.0.0.1", "");
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const auto state = state_for(origin);
  const std::string url = origin + "internal/worker-status";
  const struct {
    std::string response;
    std::string expected;
  } cases[] = {
      {CannedServer::answer(200, "OK", BODY), "ok"},
      {CannedServer::answer(302, "Found", BODY, "Location: http://127.0.0.1:1/\r\n"), "ok"},
      {CannedServer::answer(503, "Service Unavailable", BODY),
       "health request to " + url + " failed with HTTP status 503"},
      {CannedServer::answer(404, "Not Found", BODY),
       "health request to " + url + " failed with HTTP status 404"},
      {CannedServer::answer(200, "OK", "{\"status\":"),
       "health response from " + url + " is not valid JSON"},
      {CannedServer::answer(200, "OK", R"({"status":"down"})"), "health response status is not ok"},
      // Without a length the body runs to the end of the connection.
      {std::string("HTTP/1.0 200 OK\r\n\r\n") + BODY, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.substr(0, 30));
    server.set_response(c.response);
    const auto error = probe(state);
    EXPECT_EQ(message(error), c.expected);
    const StatusRecord record = state.read_status();
    // After every probe, the healthy flag is the absence of an error, and last_error is exactly
    // the returned message, or empty on success.
    EXPECT_EQ(record.status.server_healthy, !error);
    EXPECT_EQ(record.status.last_error, error ? c.expected : "");
  }
  // The request asks for the health path of the origin and adds no headers of the node's own.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // rfind at position 0 is a prefix test on the first request line.
  EXPECT_EQ(requests[0].rfind("GET /internal/worker-status HTTP/1.1\r\n", 0), 0u);
  // Exactly one request per row, so nothing is retried.
  EXPECT_EQ(requests.size(), std::size(cases));
}

// The 300 ms timeout ({0, 300'000'000}) ends well inside the fixture's 20 s bound. This origin
// also has no final slash.
TEST_F(Probe, ASilentServerTimesOutAndFailureKeepsTheLastGoodValues) {
  CannedServer server("127.0.0.1", CannedServer::answer(200, "OK", BODY));
  const auto state =
      state_for("http://127.0.0.1:" + std::to_string(server.port()), lib::Duration{0, 300'000'000});
  ASSERT_EQ(message(probe(state)), "ok");
  const StatusRecord good = state.read_status();
  ASSERT_TRUE(good.last_success_at.has_value());

  // An empty response makes the server stay silent, so only the health timeout ends the probe.
  server.set_response("");
  EXPECT_EQ(message(probe(state)), "local server health check timed out");
  const StatusRecord failed = state.read_status();
  EXPECT_FALSE(failed.status.server_healthy);
  EXPECT_EQ(failed.status.last_error, "local server health check timed out");
  // A failure changes only the health flag and the error; the success time and the fields from the
  // last good reply stay.
  EXPECT_EQ(failed.last_success_at, good.last_success_at);
  EXPECT_EQ(failed.status.server_instance_id, "inst-a");
  EXPECT_EQ(failed.status.worker_count, 2u);
  EXPECT_EQ(failed.status.target, good.status.target);
}

// Binding port 0 and then closing the acceptor yields a local port with no listener, so connecting
// to it is refused. The message is the URL followed by the client's own error text.
TEST_F(Probe, ARefusedConnectionFailsWithTheClientsError) {
  boost::asio::ip::tcp::acceptor closed(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  const auto state = state_for("http://127.0.0.1:" + std::to_string(port) + "/");
  const std::string text = message(probe(state));
  EXPECT_EQ(text, "health request to http://127.0.0.1:" + std::to_string(port) +
                      "/internal/worker-status failed: Connection refused");
  EXPECT_EQ(state.read_status().status.last_error, text);
}

// The server listens only on loopback while the URL names the wildcard address. The recorded peer
// shows the probe connected from the source that probe_source_address picks.
TEST_F(Probe, WildcardHostsAreProbedFromLoopback) {
  const struct {
    const char* listen;
    const char* host;
    const char* peer;
  } cases[] = {{"127.0.0.1", "0.0.0.0", "127.0.0.1"}, {"::1", "[::]", "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    CannedServer server(c.listen, CannedServer::answer(200, "OK", BODY));
    const auto state =
        state_for(std::string("http://") + c.host + ":" + std::to_string(server.port()) + "/");
    EXPECT_EQ(message(probe(state)), "ok");
    EXPECT_EQ(server.peers(), std::vector<std::string>{c.peer});
  }
}

// The receiver's counter goes up by one for each write: set_last_error makes 1, a probe 2,
// record_server_failure 3, and two more probes 5.
TEST_F(Probe, RecordAndNotifierFollowEveryWrite) {
  log::Capture capture;
  CannedServer server("127.0.0.1", CannedServer::answer(200, "OK", BODY));
  const auto state = state_for("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  auto receiver = state.subscribe();
  EXPECT_FALSE(receiver.has_changed());

  state.set_last_error("Ostrel Server is starting");
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.borrow_and_update(), 1u);
  EXPECT_EQ(state.read_status().status.last_error, "Ostrel Server is starting");
  // Setting an error leaves server_healthy false; only a successful probe sets it.
  EXPECT_FALSE(state.read_status().status.server_healthy);

  ASSERT_EQ(message(probe(state)), "ok");
  EXPECT_EQ(receiver.borrow_and_update(), 2u);
  const StatusRecord healthy = state.read_status();
  EXPECT_TRUE(healthy.status.server_healthy);
  EXPECT_EQ(healthy.status.last_error, "");

  // record_server_failure returns an error carrying the same text. It also keeps the instance id
  // and the success time.
  const lib::Error failure = state.record_server_failure("child exited with exit status: 3");
  EXPECT_STREQ(failure.what(), "child exited with exit status: 3");
  EXPECT_EQ(receiver.borrow_and_update(), 3u);
  const StatusRecord failed = state.read_status();
  EXPECT_EQ(failed.status.last_error, "child exited with exit status: 3");
  EXPECT_EQ(failed.status.server_instance_id, "inst-a");
  EXPECT_EQ(failed.last_success_at, healthy.last_success_at);

  // A restarted server: its first success logs the change of instance, once.
  server.set_response(CannedServer::answer(
      200, "OK", std::string(BODY).replace(std::string(BODY).find("inst-a"), 6, "inst-b")));
  ASSERT_EQ(message(probe(state)), "ok");
  // The second probe sees inst-b again, so only the first logs a change.
  ASSERT_EQ(message(probe(state)), "ok");
  EXPECT_EQ(receiver.borrow_and_update(), 5u);
  std::vector<std::string> changes;
  for (const auto& line : capture.lines())
    if (line.find("local Ostrel Server instance changed") != std::string::npos)
      changes.push_back(line);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NE(changes[0].find(R"(old_instance="inst-a" new_instance="inst-b")"), std::string::npos);
}

// Makes a fresh CA and a "localhost" server certificate for each test, writes the CA to a
// per-process temp directory, and builds the server's TLS context from the certificate. Members
// start in declaration order, so created_ makes dir_ before SetUp writes into it.
class TlsProbe : public Probe {
protected:
  void SetUp() override {
    certs_ = test::make_test_certificates("localhost");
    ca_file_ = dir_ / "ca.pem";
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // probe reads it.
    std::ofstream(ca_file_) << certs_.ca_pem;
    tls_ = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    tls_->use_certificate_chain(boost::asio::buffer(certs_.server_cert_pem));
    tls_->use_private_key(boost::asio::buffer(certs_.server_key_pem),
                          boost::asio::ssl::context::pem);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  test::TestCertificates certs_;
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("ostrel-tls-" + std::to_string(::getpid()));
  std::filesystem::path ca_file_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  bool created_ = std::filesystem::create_directories(dir_);
};

TEST_F(TlsProbe, VerifiesTheCertificateAndTheHostName) {
  CannedServer server("127.0.0.1", CannedServer::answer(200, "OK", BODY), tls_);
  const std::string port = std::to_string(server.port());
  // The options take the CA file path, so the client trusts the test CA.
  const HealthClientOptions trusted{ca_file_.string()};
  EXPECT_EQ(message(probe(state_for("https://localhost:" + port + "/", {5, 0}, trusted))), "ok");

  const std::string wrong_name =
      message(probe(state_for("https://127.0.0.1:" + port + "/", {5, 0}, trusted)));
  EXPECT_NE(wrong_name.find("certificate verify failed"), std::string::npos) << wrong_name;
  // Without the CA file, the client's default trust rejects the test CA.
  const std::string untrusted = message(probe(state_for("https://localhost:" + port + "/")));
  EXPECT_NE(untrusted.find("certificate verify failed"), std::string::npos) << untrusted;
  EXPECT_EQ(server.requests().size(), 1u); // refused before any request was sent
}

} // namespace
} // namespace ostrel::supervisor
