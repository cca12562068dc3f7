// Python grpcio plays the node against the real listener and gateway dispatch.

#include "lib/http/routes.hpp"
#include "lib/http/server.hpp"
#include "lib/log.hpp"
#include "router/gateway/router_gateway_service.hpp"
#include "support/child_process.hpp"
#include "support/paths.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrel::router {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// The token the pool is configured with in SetUp. Accepted calls send "Bearer " followed by this
// value, and refused calls vary it.
constexpr const char* TOKEN = "node-token-7f3a";

// One run of supervisor_peer.py, which answers in JSON lines.
class Peer {
public:
  // The constructor launches the Python peer at once. The child runs until wait reaps it, and
  // extra arguments come after the fixed ones.
  Peer(int port, const std::string& scenario, const std::string& auth,
       std::vector<std::string> args = {})
      : child_(argv(port, scenario, auth, std::move(args))) {}

  // The next JSON line, waiting at most `timeout`.
  json read_result(std::chrono::milliseconds timeout = 40s) {
    // read_line gives an empty optional when no line arrives within the timeout. That becomes an
    // exception, so the test fails instead of parsing nothing.
    auto line = child_.read_line(timeout);
    if (!line)
      throw std::runtime_error("no answer from the Python peer");
    // json::parse throws on a line that is not JSON, for example stray output from the peer.
    return json::parse(*line);
  }

  void write_line(const std::string& line) { child_.write_line(line); }
  // The wait is bounded at 60 seconds. Callers compare the result with 0 to check the peer's exit
  // status.
  int wait() { return child_.wait(60s); }

private:
  // The argument order the peer script expects is interpreter, script path, port, scenario,
  // authorization value and proto directory, then scenario-specific extras. One such extra is the
  // JSON array of field changes in RefusedFirstStatusEndsTheCallWithItsReason.
  static std::vector<std::string> argv(int port, const std::string& scenario,
                                       const std::string& auth, std::vector<std::string> args) {
    std::vector<std::string> out{test::python,
                                 std::string(test::source_dir) +
                                     "/tests/integration/supervisor_stream/supervisor_peer.py",
                                 std::to_string(port),
                                 scenario,
                                 auth,
                                 test::python_proto_dir};
    // The extras are moved, not copied, because args is a by-value parameter owned by this
    // function.
    out.insert(out.end(), std::make_move_iterator(args.begin()),
               std::make_move_iterator(args.end()));
    return out;
  }

  test::ChildProcess child_;
};

class SupervisorStreamTest : public ::testing::Test {
protected:
  // SetUp builds the server in-process: a pool holding TOKEN, gateway routes wired to that pool,
  // and an HTTP server on a loopback port. All of them run on four threads that share io_.
  void SetUp() override {
    pool::RouterConfig config;
    config.node_token = TOKEN;
    pool_ = pool::NodePool::create(config);
    http::Routes routes;
    gateway::gateway_routes(pool_, routes);
    server_ = std::make_unique<http::Server>(io_, routes.handler());
    // Port 0 lets the OS pick a free port, and port() reads it back for the peers.
    server_->bind({asio::ip::make_address("127.0.0.1"), 0});
    // The completion handler sets server_done_ whether run ends normally or with an exception.
    // TearDown waits on that flag.
    asio::co_spawn(io_, server_->run(), [this](std::exception_ptr) { server_done_ = true; });
    // Four threads run io_ so that several streams, such as the two in NewerStreamTakesOver, are
    // served concurrently.
    for (int i = 0; i < 4; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  // The server is stopped first, with up to 300 × 50 ms = 15 s for its run coroutine to finish.
  // Only then are io_ stopped and the threads joined, so no handler is left running against the
  // server or pool.
  void TearDown() override {
    server_->stop();
    for (int i = 0; i < 300 && !server_done_; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server_done_);
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
  }

  int port() const { return server_->local_endpoint().port(); }

  // Runs one peer to completion: it reads exactly one JSON result line, then expects an exit
  // status of 0.
  json run_peer(const std::string& scenario, const std::string& auth) {
    Peer peer(port(), scenario, auth);
    json result = peer.read_result();
    EXPECT_EQ(peer.wait(), 0);
    return result;
  }

  // Copies the entry out inside with_state, so the test inspects a snapshot, not live state. index
  // maps a node id to its position in nodes.
  std::optional<pool::NodeEntry> node(const std::string& id) {
    return pool_->with_state([&](pool::PoolState& state) -> std::optional<pool::NodeEntry> {
      auto it = state.index.find(id);
      if (it == state.index.end())
        return std::nullopt;
      return state.nodes[it->second];
    });
  }

  // Waits (bounded) until the node has lost its control link: the stream task detaches it
  // shortly after the call ended.
  bool detached(const std::string& id) {
    // 200 × 20 ms gives about 4 s for the stream task to clear control_connection_id. A node that
    // never appears in the pool keeps the loop polling until it returns false.
    for (int i = 0; i < 200; ++i) {
      auto entry = node(id);
      if (entry && !entry->control_connection_id)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  asio::io_context io_;
  std::shared_ptr<pool::NodePool> pool_;
  std::unique_ptr<http::Server> server_;
  std::atomic<bool> server_done_{false};
  std::vector<std::thread> threads_;
};

// The result expected for every refused token form: the call fails before any ack.
const json UNAUTHENTICATED = {
    {"code", "UNAUTHENTICATED"}, {"details", "invalid node bearer token"}, {"acks", 0}};

TEST_F(SupervisorStreamTest, BearerTokenForms) {
  const std::string token = TOKEN;
  enum class Expect { Ack, Unauthenticated, Refused };
  struct Case {
    std::string auth; // "-": no authorization metadata
    Expect expect;
  };
  // Only the exact "Bearer " prefix with a single space, followed by the unmodified token, is
  // accepted. A lowercase scheme, double space, trailing space, truncated token, bare token or
  // missing header must each give UNAUTHENTICATED.
  const Case cases[] = {
      {"Bearer " + token, Expect::Ack},
      {"bearer " + token, Expect::Unauthenticated},
      {"Bearer  " + token, Expect::Unauthenticated},
      {"Bearer " + token + " ", Expect::Unauthenticated},
      {"Bearer " + token.substr(0, token.size() - 1), Expect::Unauthenticated},
      {token, Expect::Unauthenticated},
      {"-", Expect::Unauthenticated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    // Each case runs its own peer with the "one" scenario, one after another.
    const json result = run_peer("one", c.auth);
    switch (c.expect) {
    case Expect::Ack:
      EXPECT_EQ(result, (json{{"code", "OK"}, {"details", nullptr}, {"acks", 1}}));
      break;
    case Expect::Unauthenticated:
      EXPECT_EQ(result, UNAUTHENTICATED);
      break;
    case Expect::Refused:
      EXPECT_NE(result["code"], "OK");
      EXPECT_EQ(result["acks"], 0);
      break;
    }
  }
  // Only the accepted case registered node-1. It must stay in the pool after its stream ended, but
  // without a control link.
  auto entry = node("node-1");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(detached("node-1"));
}

TEST_F(SupervisorStreamTest, SilenceTimesOut) {
  // A peer that opens the stream but sends nothing gets DEADLINE_EXCEEDED with no ack.
  EXPECT_EQ(run_peer("silence", std::string("Bearer ") + TOKEN),
            (json{{"code", "DEADLINE_EXCEEDED"},
                  {"details", "timed out waiting for initial status"},
                  {"acks", 0}}));
}

TEST_F(SupervisorStreamTest, FirstMessageRules) {
  const std::string auth = std::string("Bearer ") + TOKEN;
  EXPECT_EQ(run_peer("close", auth),
            (json{{"code", "INVALID_ARGUMENT"},
                  {"details", "control stream ended before initial status"},
                  {"acks", 0}}));
  EXPECT_EQ(run_peer("invalid-first", auth),
            (json{{"code", "INVALID_ARGUMENT"},
                  {"details", "invalid node identifier \"bad id\""},
                  {"acks", 0}}));
  // Neither an early close nor an invalid first identifier may leave an entry in the pool.
  pool_->with_state([](pool::PoolState& state) { EXPECT_TRUE(state.nodes.empty()); });
}

// The status's message in two reads: the first piece is waited on, the whole is taken.
TEST_F(SupervisorStreamTest, FirstStatusArrivingInTwoReadsIsTakenWhole) {
  // The helper sends the first status in two reads and waits for "go" on stdin between them. This
  // lets the test check the pool while only half the message has arrived.
  test::ChildProcess child(
      {test::python, std::string(test::source_dir) + "/tests/support/split_first_message_peer.py",
       test::python_proto_dir, std::to_string(port()), TOKEN, "supervisor"});
  auto line = child.read_line(20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["step"], "first piece read");
  EXPECT_FALSE(node("n1")) << "part of a status registers nothing";
  child.write_line("go");
  line = child.read_line(20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["step"], "answer") << "the ack";
  auto entry = node("n1");
  ASSERT_TRUE(entry);
  // A control connection id shows that the stream now owns the node.
  EXPECT_TRUE(entry->control_connection_id);
  // "close" tells the helper to end the stream, after which it must exit 0 within 10 s.
  child.write_line("close");
  EXPECT_EQ(child.wait(10s), 0);
}

TEST_F(SupervisorStreamTest, RefusedFirstStatusEndsTheCallWithItsReason) {
  struct Case {
    json fields; // changed in an otherwise healthy status
    std::string details;
  };
  // 70 characters exceed the 64 kept in the error text, so the expected detail holds the first 64
  // followed by an ellipsis.
  const std::string long_id(70, 'a');
  // Each case changes one or two fields of an otherwise healthy status. Every case must be refused
  // with INVALID_ARGUMENT and no ack.
  const std::vector<Case> cases = {
      {{{"node_id", "-bad"}}, "invalid node identifier \"-bad\""},
      {{{"node_id", long_id}}, "invalid node identifier \"" + long_id.substr(0, 64) + "\"…"},
      {{{"supervisor_instance_id", ""}}, "status is missing the supervisor instance identifier"},
      {{{"server_instance_id", ""}}, "status is missing the server instance identifier"},
      {{{"worker_count", 0}, {"busy_workers", 0}}, "status has invalid worker capacity"},
      {{{"busy_workers", 5}}, "status has invalid worker capacity"},
      {{{"health_age_millis", 5001}}, "node reports a stale local health snapshot"},
  };
  // All changes go to one peer as a single JSON array argument. The peer answers one result line
  // per change, in the order of cases.
  json changes = json::array();
  for (const auto& c : cases)
    changes.push_back(c.fields);
  Peer peer(port(), "refused-firsts", std::string("Bearer ") + TOKEN, {changes.dump()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    EXPECT_EQ(peer.read_result(),
              (json{{"code", "INVALID_ARGUMENT"}, {"details", c.details}, {"acks", 0}}));
  }
  EXPECT_EQ(peer.wait(), 0);
  pool_->with_state([](pool::PoolState& state) { EXPECT_TRUE(state.nodes.empty()); });
}

TEST_F(SupervisorStreamTest, HundredStatusesGetOneAck) {
  // A hundred statuses on one stream yield a single ack. After the call ends the node stays in the
  // pool, detached and Unhealthy.
  EXPECT_EQ(run_peer("hundred", std::string("Bearer ") + TOKEN),
            (json{{"code", "OK"}, {"details", nullptr}, {"acks", 1}}));
  ASSERT_TRUE(detached("node-1"));
  EXPECT_EQ(node("node-1")->state, pool::NodeState::Unhealthy);
}

TEST_F(SupervisorStreamTest, RefusedLaterStatusEndsTheCallAndDetaches) {
  // A later refused status still ends the call with OK after the first ack. The node keeps the
  // worker count of 4 from its accepted status.
  EXPECT_EQ(run_peer("refused-later", std::string("Bearer ") + TOKEN),
            (json{{"code", "OK"}, {"details", nullptr}, {"acks", 1}}));
  ASSERT_TRUE(detached("node-1"));
  EXPECT_EQ(node("node-1")->state, pool::NodeState::Unhealthy);
  EXPECT_EQ(node("node-1")->worker_count, 4u);
}

TEST_F(SupervisorStreamTest, ClientCancelDetachesTheNode) {
  EXPECT_EQ(run_peer("cancel", std::string("Bearer ") + TOKEN)["code"], "CANCELLED");
  ASSERT_TRUE(detached("node-1"));
  EXPECT_EQ(node("node-1")->state, pool::NodeState::Unhealthy);
}

TEST_F(SupervisorStreamTest, NewerStreamTakesOver) {
  log::Capture capture;
  // The takeover scenario opens a second stream for the same node while the first is open. The
  // peer reports the first result under "old", then waits for a line before finishing the second.
  Peer peer(port(), "takeover", std::string("Bearer ") + TOKEN);
  EXPECT_EQ(peer.read_result(),
            (json{{"old", {{"code", "OK"}, {"details", nullptr}, {"acks", 1}}}}));
  const auto lines = capture.lines();
  // Exactly one replacement line is logged, showing the pool swapped the older control connection
  // once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("ostrel::router::pool: replaced stale supervisor "
                                             "control connection node=\"node-1\"") !=
                                   std::string::npos;
                          }),
            1);
  // The old stream ended without detaching: the new one still owns the node.
  auto entry = node("node-1");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->control_connection_id);
  EXPECT_EQ(entry->state, pool::NodeState::Healthy);

  // This lets the peer end the new stream. Its result arrives under "new", and only after that
  // does the node detach.
  peer.write_line("go on");
  EXPECT_EQ(peer.read_result(),
            (json{{"new", {{"code", "OK"}, {"details", nullptr}, {"acks", 1}}}}));
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_TRUE(detached("node-1"));
}

} // namespace
} // namespace ostrel::router
