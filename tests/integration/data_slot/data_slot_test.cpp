// The router's ConnectSlot against Python grpcio playing the Ostrel Server, over the real
// listener on a loopback port; leases driven from here against a real slot client.

#include "lib/http/routes.hpp"
#include "lib/http/server.hpp"
#include "lib/log.hpp"
#include "proto/router_gateway_server.hpp"
#include "router/gateway/router_gateway_service.hpp"
#include "router/pool/node_pool.hpp"
#include "router/pool/slot_guard.hpp"
#include "support/child_process.hpp"
#include "support/paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace ostrel::router {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// The token both the pool is configured with and every peer is started with; the refusal scenario
// sends other values on purpose.
constexpr const char* TOKEN = "slot-token";

// Each test gets its own pool, gateway and listener on a loopback port served by two threads.
// TearDown then checks that every stream has released its slots and leases.
class DataSlotStreams : public ::testing::Test {
protected:
  void SetUp() override {
    pool::RouterConfig config;
    config.node_token = TOKEN;
    pool_ = pool::NodePool::create(config);
    http::Routes routes;
    proto::mount_gateway(routes, std::make_shared<gateway::RouterGatewayService>(pool_));
    server_ = std::make_unique<http::Server>(ioc_, routes.handler());
    // Port 0 lets the system choose; peers are given the real port from local_endpoint().
    server_->bind({asio::ip::make_address("127.0.0.1"), 0});
    // The handler fulfils served_ whether run() ended normally or threw, and TearDown waits on it
    // after stop().
    asio::co_spawn(ioc_, server_->run(), [this](std::exception_ptr) { served_.set_value(); });
    // Two threads run the context concurrently, which is why lease operations below are bound to
    // strands.
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    // Waiting for run() to end before reading the pool means the checks below see the state after
    // all streams are gone.
    server_->stop();
    EXPECT_EQ(served_.get_future().wait_for(20s), std::future_status::ready);
    // Every slot is gone with its stream, and no lease is left counted.
    pool_->with_state([](pool::PoolState& state) {
      for (const auto& node : state.nodes) {
        EXPECT_EQ(node.in_flight, 0u) << node.node_id;
        EXPECT_TRUE(node.slots.empty()) << node.node_id;
      }
    });
    // Releasing the work guard and stopping the context lets both threads return from run() so
    // they can be joined.
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_)
      t.join();
  }

  std::unique_ptr<test::ChildProcess> peer(const std::string& scenario,
                                           std::vector<std::string> args = {}) {
    // Interpreter, script, generated proto directory, listener port, token and scenario name are
    // passed to every scenario; extras are appended after them.
    std::vector<std::string> argv{test::python,
                                  std::string(test::source_dir) +
                                      "/tests/integration/data_slot/slot_peer.py",
                                  test::python_proto_dir,
                                  std::to_string(server_->local_endpoint().port()),
                                  TOKEN,
                                  scenario};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<test::ChildProcess>(argv);
  }

  // A peer that writes its stream frame by frame, for what grpcio cannot be made to send.
  std::unique_ptr<test::ChildProcess> split_hello_peer() {
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{
        test::python, std::string(test::source_dir) + "/tests/support/split_first_message_peer.py",
        test::python_proto_dir, std::to_string(server_->local_endpoint().port()), TOKEN});
  }

  // Reads one JSON line reported by the peer. Nothing within the limit throws rather than yielding
  // an empty object, so a silent or exited peer fails the test.
  static json next(test::ChildProcess& child, std::chrono::milliseconds limit = 20s) {
    auto line = child.read_line(limit);
    if (!line)
      throw std::runtime_error("the slot peer said nothing more");
    return json::parse(*line);
  }

  // Runs a coroutine on a strand of the router's io_context and waits for its result.
  template <class T> T on_strand(asio::awaitable<T> task) {
    // An exception thrown inside the coroutine arrives as the exception_ptr and is rethrown to the
    // caller by future.get().
    std::promise<T> result;
    auto future = result.get_future();
    asio::co_spawn(asio::make_strand(ioc_), std::move(task),
                   [&result](std::exception_ptr error, T value) {
                     if (error)
                       result.set_exception(error);
                     else
                       result.set_value(std::move(value));
                   });
    // The bounded wait makes a stuck operation fail the test instead of hanging it.
    if (future.wait_for(20s) != std::future_status::ready)
      throw std::runtime_error("strand task did not finish");
    return future.get();
  }

  // Polls every 5 ms until the condition holds or the limit passes; it is used for pool changes
  // that follow a stream's end asynchronously.
  template <class F> bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Looks the node up through the index inside the pool's state access and applies f to it; an
  // unknown id throws and fails the test.
  template <class T, class F> T node_field(const std::string& id, F&& f) {
    return pool_->with_state([&](pool::PoolState& state) -> T {
      auto it = state.index.find(id);
      if (it == state.index.end())
        throw std::runtime_error("no node " + id);
      return f(state.nodes[it->second]);
    });
  }

  // A lease of an idle slot, its request head sent and read by the peer.
  std::optional<pool::SlotGuard> lease_with_head(test::ChildProcess& child,
                                                 const std::string& request_id) {
    // An empty result means no idle slot was available, which this helper turns into an exception.
    auto lease = pool_->acquire_slot(std::nullopt, request_id);
    if (!lease)
      throw std::runtime_error("no idle slot for " + request_id);
    lease->bind_executor(asio::make_strand(ioc_));
    // The peer reports "request head" once it has read the frame, so the lease is returned only
    // after the head is known to have arrived.
    EXPECT_TRUE(on_strand(lease->send(proto::SlotFrame{request_id, proto::RequestHead{}})).ok());
    EXPECT_EQ(next(child)["step"], "request head");
    return lease;
  }

  // A healthy status for the node over a control connection of this test.
  void healthy(const std::string& node, const std::string& instance) {
    // Sent as if from a control connection named control-<node>; the server instance given here is
    // what the node's slots are then held to.
    proto::SupervisorStatus status;
    status.node_id = node;
    status.server_healthy = true;
    status.supervisor_instance_id = "supervisor-1";
    status.server_instance_id = instance;
    status.worker_count = 2;
    auto outcome = pool_->record_status(status, "control-" + node, std::nullopt);
    // The test requires the string alternative of the outcome; any other alternative fails it.
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  }

  asio::io_context ioc_;
  // Keeps run() from returning while no work is queued, from construction until TearDown resets
  // it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::shared_ptr<pool::NodePool> pool_;
  std::unique_ptr<http::Server> server_;
  std::promise<void> served_;
  std::vector<std::thread> threads_;
};

// A status code used in several rows of the refusal table below.
constexpr int INVALID_ARGUMENT = 3;

TEST_F(DataSlotStreams, EachHelloRefusalInItsOrder) {
  auto child = peer("refusals");
  // The peer runs each case on a call of its own and reports them in script order, so the rows
  // must stay in that order.
  const std::vector<std::tuple<std::string, int, std::string>> expected = {
      {"missing token", 16, "invalid node bearer token"},
      {"wrong token", 16, "invalid node bearer token"},
      {"lower-case bearer", 16, "invalid node bearer token"},
      {"request id and version 2", INVALID_ARGUMENT,
       "data hello must not carry a request identifier"},
      {"request head first", INVALID_ARGUMENT, "first data frame must be hello"},
      {"no payload", INVALID_ARGUMENT, "first data frame must be hello"},
      {"version 2", 9, "unsupported tunnel protocol version"},
      {"bad node and empty slot", INVALID_ARGUMENT, "invalid node identifier \"bad id\""},
      {"empty instance", INVALID_ARGUMENT, "data hello is missing an instance or slot identifier"},
      {"empty slot", INVALID_ARGUMENT, "data hello is missing an instance or slot identifier"},
      {"ended before hello", INVALID_ARGUMENT, "data stream ended before hello"},
  };
  for (const auto& [name, code, details] : expected) {
    auto result = next(*child);
    SCOPED_TRACE(result.dump());
    EXPECT_EQ(result["case"], name);
    EXPECT_EQ(result["code"], code);
    EXPECT_EQ(result["details"], details);
    // A refused call must end with a status alone, never after a ready or any other frame.
    EXPECT_TRUE(result["frames"].empty()) << "a refused call gets no frame";
  }
  EXPECT_EQ(next(*child)["step"], "done");
  EXPECT_EQ(child->wait(10s), 0);
  // Refusals happen before registration, so no node is added to the pool.
  EXPECT_EQ(pool_->with_state([](pool::PoolState& s) { return s.nodes.size(); }), 0u)
      << "a refused hello creates no node";
}

TEST_F(DataSlotStreams, SilenceEndsAfterTheFirstMessageTimeout) {
  auto child = peer("silence");
  // The peer connects and sends nothing; the 30 s read limit leaves room for the router's
  // first-message timeout to fire.
  auto result = next(*child, 30s);
  EXPECT_EQ(result["code"], 4);
  EXPECT_EQ(result["details"], "timed out waiting for data hello");
  EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(DataSlotStreams, HelloArrivingInTwoReadsIsTakenWhole) {
  auto child = split_hello_peer();
  // The peer has sent only the first part of its hello and waits for "go" before sending the rest.
  EXPECT_EQ(next(*child)["step"], "first piece read");
  EXPECT_FALSE(pool_->with_state([](pool::PoolState& state) { return state.index.contains("n1"); }))
      << "part of a hello registers nothing";
  // Releases the rest of the hello; only after this does n1 appear, with exactly one slot.
  child->write_line("go");
  auto answer = next(*child);
  EXPECT_EQ(answer["step"], "answer");
  EXPECT_EQ(answer["frame"], "4200") << "the ready frame";
  EXPECT_EQ(node_field<std::size_t>("n1", [](auto& n) { return n.slots.size(); }), 1u);
  // Tells the peer to close its stream and exit.
  child->write_line("close");
  EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(DataSlotStreams, ReadyFirstThenDuplicateRefusedUntilTheFirstCloses) {
  // Captures log lines so the registration events can be counted at the end.
  log::Capture capture;
  auto child = peer("lifecycle");
  auto first = next(*child);
  EXPECT_EQ(first["step"], "first ready");
  EXPECT_EQ(first["frame"], "4200") << "field 8 (ready), empty";
  EXPECT_EQ(node_field<std::string>("n1", [](auto& n) { return n.server_instance_id; }),
            "instance-1");

  // A second stream naming the same slot while the first is still open is refused with no frames.
  auto duplicate = next(*child);
  EXPECT_EQ(duplicate["code"], 6);
  EXPECT_EQ(duplicate["details"], "data slot identifier is already connected");
  EXPECT_TRUE(duplicate["frames"].empty());

  // The peer closes the first stream and reports the status it ended with.
  auto closed = next(*child);
  EXPECT_EQ(closed["step"], "first closed");
  EXPECT_EQ(closed["code"], 1);
  EXPECT_EQ(closed["details"], "outbound data stream ended");

  // Once the first stream is gone, the same slot identifier is accepted again.
  auto again = next(*child);
  EXPECT_EQ(again["step"], "again ready");
  EXPECT_EQ(again["frame"], "4200");

  // A hello repeated on an already accepted stream ends that stream.
  auto second_hello = next(*child);
  EXPECT_EQ(second_hello["code"], 1);
  EXPECT_EQ(second_hello["details"], "data stream sent a second hello");
  EXPECT_EQ(next(*child)["step"], "done");
  EXPECT_EQ(child->wait(10s), 0);

  // Only the two accepted streams should log a registration; the refused duplicate and the
  // repeated hello must not.
  int registered = 0;
  for (const auto& line : capture.lines())
    if (line.find(" INFO ostrel::router::pool: registered outbound data slot node=\"n1\" "
                  "slot=\"s1\"") != std::string::npos)
      ++registered;
  EXPECT_EQ(registered, 2) << "one event per accepted slot";
  // Removing the slot can lag behind the peer's report, so the check is polled.
  EXPECT_TRUE(eventually([&] {
    return node_field<bool>("n1", [](auto& n) { return n.slots.empty() && n.idle_slots.empty(); });
  }));
}

TEST_F(DataSlotStreams, SlotOfAnotherServerInstanceIsRefused) {
  auto child = peer("other_instance");
  EXPECT_EQ(next(*child)["step"], "first ready");
  auto other = next(*child);
  SCOPED_TRACE(other.dump());
  EXPECT_EQ(other["step"], "other instance");
  EXPECT_EQ(other["code"], 9);
  EXPECT_EQ(other["details"], "data slot does not match the current server instance");
  EXPECT_TRUE(other["frames"].empty()) << "a refused call gets no frame";
  EXPECT_EQ(next(*child)["step"], "first closed");
  EXPECT_EQ(next(*child)["step"], "done");
  EXPECT_EQ(child->wait(10s), 0);
  // The refused slot leaves the node's instance as the first stream set it.
  EXPECT_EQ(node_field<std::string>("n4", [](auto& n) { return n.server_instance_id; }),
            "instance-a");
}

TEST_F(DataSlotStreams, ChangedServerInstanceClosesTheNodesSlots) {
  auto child = peer("instance_change");
  for (const char* slot : {"s1", "s2"}) {
    auto ready = next(*child);
    EXPECT_EQ(ready["slot"], slot);
    EXPECT_EQ(ready["frame"], "4200");
  }
  // A healthy status naming instance-b replaces the node's instance. The pool drops both
  // instance-a slots before the peer is told to go on.
  healthy("n2", "instance-b");
  EXPECT_TRUE(node_field<bool>("n2", [](auto& n) { return n.slots.empty(); }));
  child->write_line("go");
  for (int i = 0; i < 2; ++i) {
    auto ended = next(*child);
    SCOPED_TRACE(ended.dump());
    // Either status code is accepted for the two ended streams; the details text is what
    // identifies the reason.
    EXPECT_TRUE(ended["code"] == 14 || ended["code"] == 1);
    EXPECT_EQ(ended["details"], "Ostrel Server instance changed");
  }
  EXPECT_EQ(next(*child)["step"], "done");
  EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(DataSlotStreams, LeaseCarriesOneRequestThenAnAbandonedOneIsCancelled) {
  auto child = peer("echo", {"n3", "instance-3", "s1"});
  EXPECT_EQ(next(*child)["frame"], "4200");
  healthy("n3", "instance-3");

  // Leasing the node's only slot counts one request in flight.
  auto lease = pool_->acquire_slot(std::nullopt, "req-1");
  ASSERT_TRUE(lease);
  lease->bind_executor(asio::make_strand(ioc_));
  EXPECT_EQ(node_field<std::uint64_t>("n3", [](auto& n) { return n.in_flight; }), 1u);

  // A head declaring 5 bytes, then the 5-byte body "hello", then the body end.
  auto head = proto::RequestHead{{{"content-type", "text/plain"}}, 5};
  for (auto payload : std::vector<proto::Payload>{head, proto::Data{"hello"}, proto::BodyEnd{}})
    EXPECT_TRUE(on_strand(lease->send(proto::SlotFrame{"req-1", payload})).ok());
  auto seen = next(*child);
  EXPECT_EQ(seen["step"], "request head");
  EXPECT_EQ(seen["content_length"], 5);
  EXPECT_EQ(seen["headers"], json::parse(R"([["content-type","text/plain"]])"));
  EXPECT_EQ(next(*child)["size"], 5);
  EXPECT_EQ(next(*child)["step"], "request end");

  // The echo peer answers with a 200 head, the same body and a body end, read one frame per recv.
  auto response_head = on_strand(lease->recv());
  const auto& first = std::get<proto::SlotFrame>(response_head);
  ASSERT_TRUE(std::holds_alternative<proto::ResponseHead>(first.payload));
  EXPECT_EQ(std::get<proto::ResponseHead>(first.payload).status, 200u);
  auto body = std::get<proto::SlotFrame>(on_strand(lease->recv()));
  EXPECT_EQ(std::get<proto::Data>(body.payload).bytes, "hello");
  auto end = std::get<proto::SlotFrame>(on_strand(lease->recv()));
  EXPECT_TRUE(std::holds_alternative<proto::BodyEnd>(end.payload));
  // complete() returns s1 to the idle queue and drops in_flight back to zero, as the next two
  // checks show.
  lease->complete();
  EXPECT_EQ(node_field<std::deque<std::string>>("n3", [](auto& n) { return n.idle_slots; }),
            std::deque<std::string>{"s1"});
  EXPECT_EQ(node_field<std::uint64_t>("n3", [](auto& n) { return n.in_flight; }), 0u);

  // A second request, dropped after its head.
  auto second = lease_with_head(*child, "req-2");
  // Dropping the lease without complete() abandons the request. The peer then sees a Cancel with
  // reason client_disconnected and the stream's end, and the slot is removed rather than reused.
  second.reset();

  auto cancel = next(*child);
  EXPECT_EQ(cancel["step"], "cancel");
  EXPECT_EQ(cancel["request_id"], "req-2");
  EXPECT_EQ(cancel["reason"], "client_disconnected");
  auto ended = next(*child);
  EXPECT_EQ(ended["step"], "ended");
  EXPECT_EQ(ended["code"], 1);
  EXPECT_EQ(ended["details"], "client_disconnected");
  EXPECT_TRUE(eventually([&] {
    return node_field<bool>("n3", [](auto& n) { return n.slots.empty() && n.in_flight == 0; });
  }));
  EXPECT_EQ(next(*child)["step"], "done");
  EXPECT_EQ(child->wait(10s), 0);
}

// The server answers an abandoned request with far more than the slot's queue and windows
// hold, and reads nothing until it has written all of it, while the router's frames before
// the Cancel exceed the server's window: neither side's sends may wait on the other's reads.
TEST_F(DataSlotStreams, AbandonedLeaseLetsAServerBlockedInSendingFinish) {
  auto child = peer("flood", {"n4", "instance-4", "s1", "128"});
  EXPECT_EQ(next(*child)["frame"], "4200");
  healthy("n4", "instance-4");

  auto lease = lease_with_head(*child, "req-1");
  // Three data frames of 262144 bytes each, 786432 in all, are sent before the lease is dropped.
  for (int i = 0; i < 3; ++i) {
    auto piece = proto::SlotFrame{"req-1", proto::Data{std::string(262144, 'x')}};
    EXPECT_TRUE(on_strand(lease->send(std::move(piece))).ok());
  }
  // The lease is dropped mid-request while the peer is still writing its answer and reading
  // nothing.
  lease.reset();

  // The longer limit is needed because the peer reports only after its whole answer is written.
  EXPECT_EQ(next(*child, 40s)["step"], "written");
  auto ended = next(*child);
  std::vector<std::string> frames = ended["frames"];
  if (!frames.empty() && frames.back() == "cancel")
    frames.pop_back(); // offered only while the queue has room
  // All three data frames must reach the peer before the stream ends with client_disconnected.
  EXPECT_EQ(frames, std::vector<std::string>(3, "data"));
  EXPECT_EQ(ended["code"], 1);
  EXPECT_EQ(ended["details"], "client_disconnected");
  // Slot removal and the lease release follow the stream's end asynchronously, so they are polled.
  EXPECT_TRUE(eventually([&] {
    return node_field<bool>("n4", [](auto& n) { return n.slots.empty() && n.in_flight == 0; });
  }));
  EXPECT_EQ(next(*child)["step"], "done");
  EXPECT_EQ(child->wait(10s), 0);
}

} // namespace
} // namespace ostrel::router
