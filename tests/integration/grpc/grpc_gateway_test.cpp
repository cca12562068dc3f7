/*
 * Runs a gRPC gateway, served by the project's HTTP server on loopback, against a Python gRPC
 * client and raw curl requests. EchoGateway picks each slot call's behaviour from its x-test-mode
 * metadata: refuse with a status, hand out a stream that never ends, one whose only frame is too
 * large, or an echo with x-echo metadata. The server and its four threads are started once in
 * SetUpTestSuite and shared by every test until TearDownTestSuite. python() runs the client script
 * and parses the one JSON object it prints, and curl() posts an empty body and returns the header
 * dump and the body's size.
 */
#include "lib/http/routes.hpp"
#include "lib/http/server.hpp"
#include "proto/router_gateway_server.hpp"
#include "support/command.hpp"
#include "support/paths.hpp"

#include <boost/asio.hpp>
#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace asio = boost::asio;
using asio::awaitable;

namespace ostrel::proto {
namespace {

using ostrel::test::command_output;

// Pulls the next inbound item only when the gRPC layer asks for the next outbound one, so
// the echo is under flow control end to end.
template <class In, class Out> class EchoStream final : public grpc::MessageStream<Out> {
public:
  explicit EchoStream(grpc::MessageStreamPtr<In> in) : in_(std::move(in)) {}
  // Each outbound item costs exactly one inbound read. End and error pass straight through, and a
  // message is moved across when both types match.
  awaitable<grpc::StreamItem<Out>> next() override {
    auto item = co_await in_->next();
    if (item.is_end())
      co_return grpc::StreamItem<Out>(grpc::EndOfStream{});
    if (item.is_error())
      co_return grpc::StreamItem<Out>(std::move(item.error()));
    if constexpr (std::is_same_v<In, Out>) {
      co_return grpc::StreamItem<Out>(std::move(item.message()));
    } else {
      // Types differ, as on the supervisor method: one default ack goes out per status received,
      // so three statuses give the count of 3 that SupervisorMethodIsDispatched expects.
      co_return grpc::StreamItem<Out>(Out{});
    }
  }

private:
  grpc::MessageStreamPtr<In> in_;
};

// Yields one frame too large to encode.
class OversizeStream final : public grpc::MessageStream<SlotFrame> {
public:
  awaitable<grpc::StreamItem<SlotFrame>> next() override {
    // Every call after the first reports the end, so exactly one frame is yielded.
    if (sent_)
      co_return grpc::StreamItem<SlotFrame>(grpc::EndOfStream{});
    sent_ = true;
    // The payload alone is GRPC_MESSAGE_LIMIT bytes, so the encoded frame with its name exceeds
    // the limit. The test expects OUT_OF_RANGE with no message received.
    co_return grpc::StreamItem<SlotFrame>(
        SlotFrame{"big", Data{std::string(GRPC_MESSAGE_LIMIT, 'o')}});
  }

private:
  bool sent_ = false;
};

// Yields one frame, then waits until it is cancelled; counts its destructions.
class HangingStream final : public grpc::MessageStream<SlotFrame> {
public:
  // Shared by all instances across tests, so the cancel test compares against its value before the
  // call rather than against zero.
  static inline std::atomic<int> destroyed{0};
  explicit HangingStream(grpc::MessageStreamPtr<SlotFrame> in) : in_(std::move(in)) {}
  ~HangingStream() override { ++destroyed; }
  awaitable<grpc::StreamItem<SlotFrame>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return grpc::StreamItem<SlotFrame>(SlotFrame{"hanging", SlotReady{}});
    }
    // A deadline of time_point::max never fires, so this wait ends only when the coroutine is
    // cancelled or destroyed.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return grpc::StreamItem<SlotFrame>(grpc::EndOfStream{});
  }

private:
  grpc::MessageStreamPtr<SlotFrame> in_;
  bool sent_ = false;
};

class EchoGateway final : public RouterGateway {
public:
  awaitable<grpc::CallResult<SupervisorAck>>
  connect_supervisor(grpc::ServerCall<SupervisorStatus> call) override {
    co_return grpc::ServerResponse<SupervisorAck>{
        {},
        std::make_unique<EchoStream<SupervisorStatus, SupervisorAck>>(std::move(call.messages))};
  }

  awaitable<grpc::CallResult<SlotFrame>> connect_slot(grpc::ServerCall<SlotFrame> call) override {
    // A call without the header gets an empty value and falls through to the echo.
    const auto mode = grpc::first_value(call.metadata, "x-test-mode");
    if (mode == "error-first")
      co_return grpc::make_status(grpc::Code::FailedPrecondition, "refused at once: 100% sure");
    if (mode == "hang")
      co_return grpc::ServerResponse<SlotFrame>{
          {}, std::make_unique<HangingStream>(std::move(call.messages))};
    if (mode == "oversize-reply")
      co_return grpc::ServerResponse<SlotFrame>{{}, std::make_unique<OversizeStream>()};
    grpc::Metadata metadata;
    metadata.emplace_back("x-echo", "1");
    co_return grpc::ServerResponse<SlotFrame>{
        std::move(metadata),
        std::make_unique<EchoStream<SlotFrame, SlotFrame>>(std::move(call.messages))};
  }
};

class GrpcGatewayTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The concurrency hint of 4 matches the four threads started below.
    io_ = new asio::io_context(4);
    http::Routes routes;
    mount_gateway(routes, std::make_shared<EchoGateway>());
    server_ = new http::Server(*io_, routes.handler());
    // Port 0 lets the system choose; target() reads the chosen port back.
    server_->bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(*io_, server_->run(), asio::detached);
    for (int i = 0; i < 4; ++i)
      threads_.emplace_back([] { io_->run(); });
  }
  static void TearDownTestSuite() {
    // The server is stopped before the threads are joined, and deleted before io_, which it was
    // constructed on.
    server_->stop();
    for (auto& t : threads_)
      t.join();
    threads_.clear();
    delete server_;
    delete io_;
  }

  static std::string target() {
    return "127.0.0.1:" + std::to_string(server_->local_endpoint().port());
  }

  static nlohmann::json python(const std::string& args) {
    // PYTHONPATH lets the script import the generated protos. timeout 120 bounds a client that
    // hangs, and args follow the target on the script's command line.
    const std::string command = std::string("PYTHONPATH=") + test::python_proto_dir +
                                " timeout 120 " + test::python + " " + test::source_dir +
                                "/tests/integration/grpc/grpc_client.py " + target() + " " + args;
    const std::string out = command_output(command);
    try {
      // When parsing fails the test records the command and raw output, and the empty object makes
      // every value() lookup return its default.
      return nlohmann::json::parse(out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no result from: " << command << "\n" << out;
      return nlohmann::json::object();
    }
  }

  // Raw HTTP/2 POST with curl; returns the header dump and the body size.
  static std::pair<std::string, std::size_t> curl(const std::string& path,
                                                  const std::string& extra = "") {
    // --http2-prior-knowledge speaks HTTP/2 without an upgrade and --data-binary '' sends no gRPC
    // message. -D - writes the headers to stdout while the body goes to a file named per process.
    const std::string command =
        "timeout 60 curl -s --http2-prior-knowledge -X POST -H 'content-type: application/grpc' "
        "-H 'te: trailers' " +
        extra + " --data-binary '' -D - -o /tmp/ostrel_grpc_body_" + std::to_string(::getpid()) +
        " 'http://" + target() + path + "'";
    const std::string headers = command_output(command);
    const std::string size = command_output("stat -c %s /tmp/ostrel_grpc_body_" +
                                            std::to_string(::getpid()) + " 2>/dev/null");
    // No output from stat, as when the file is missing, counts as a zero-byte body.
    return {headers, size.empty() ? 0 : std::stoul(size)};
  }

  static inline asio::io_context* io_ = nullptr;
  static inline http::Server* server_ = nullptr;
  static inline std::vector<std::thread> threads_;
};

TEST_F(GrpcGatewayTest, BidiStreamOfAThousandMessagesArrivesInOrder) {
  // The script sends 1000 messages and reports how many came back and whether they kept their
  // order.
  const auto result = python("bidi 1000");
  EXPECT_EQ(result.value("code", ""), "OK") << result.dump();
  EXPECT_EQ(result.value("count", 0), 1000);
  EXPECT_TRUE(result.value("ordered", false));
}

TEST_F(GrpcGatewayTest, SupervisorMethodIsDispatched) {
  const auto result = python("supervisor 3");
  EXPECT_EQ(result.value("code", ""), "OK") << result.dump();
  EXPECT_EQ(result.value("count", 0), 3);
}

TEST_F(GrpcGatewayTest, MessageSizeLimit) {
  // 327680 is the limit the tests expect: a message of exactly that size is echoed, and one byte
  // more fails decoding.
  const auto at_limit = python("sized 327680");
  EXPECT_EQ(at_limit.value("code", ""), "OK") << at_limit.dump();
  EXPECT_TRUE(at_limit.value("echoed", false));

  const auto over = python("sized 327681");
  EXPECT_EQ(over.value("code", ""), "OUT_OF_RANGE") << over.dump();
  EXPECT_EQ(over.value("details", ""),
            "Error, decoded message length too large: found 327681 bytes, the limit is: 327680 "
            "bytes");
}

TEST_F(GrpcGatewayTest, OperationOutcomes) {
  const auto refused = python("mode error-first");
  EXPECT_EQ(refused.value("code", ""), "FAILED_PRECONDITION") << refused.dump();
  EXPECT_EQ(refused.value("details", ""), "refused at once: 100% sure");

  const auto oversize = python("mode oversize-reply");
  EXPECT_EQ(oversize.value("code", ""), "OUT_OF_RANGE") << oversize.dump();
  // The default of -1 tells a missing count from a count of zero.
  EXPECT_EQ(oversize.value("count", -1), 0);
  EXPECT_NE(oversize.value("details", "").find("Error, encoded message length too large: found "),
            std::string::npos);
  EXPECT_NE(oversize.value("details", "").find("the limit is: 327680 bytes"), std::string::npos);
}

TEST_F(GrpcGatewayTest, CancelledCallDropsItsWaitingOutboundStream) {
  const int before = HangingStream::destroyed.load();
  const auto result = python("cancel");
  EXPECT_EQ(result.value("first", ""), "hanging") << result.dump();
  EXPECT_EQ(result.value("code", ""), "CANCELLED");
  // The stream is destroyed after the cancellation reaches the server, so this polls for up to 200
  // × 25 ms = 5 s.
  for (int i = 0; i < 200 && HangingStream::destroyed.load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Exactly one destruction: the hanging stream is dropped once, not kept or freed twice.
  EXPECT_EQ(HangingStream::destroyed.load(), before + 1);
}

TEST_F(GrpcGatewayTest, ErrorBeforeAnyMessageIsTrailersOnly) {
  const auto [headers, body] =
      curl("/ostrel.gateway.v1.RouterGateway/ConnectSlot", "-H 'x-test-mode: error-first'");
  // A trailers-only error still answers HTTP 200; grpc-status 9 is FAILED_PRECONDITION.
  EXPECT_NE(headers.find("HTTP/2 200"), std::string::npos) << headers;
  EXPECT_NE(headers.find("grpc-status: 9"), std::string::npos) << headers;
  EXPECT_NE(headers.find("grpc-message: refused at once: 100%25 sure"), std::string::npos)
      << headers;
  EXPECT_EQ(body, 0u);
}

TEST_F(GrpcGatewayTest, CompressedRequestIsRefused) {
  const auto result = python("gzip");
  EXPECT_EQ(result.value("code", ""), "UNIMPLEMENTED") << result.dump();
  EXPECT_EQ(result.value("details", ""), "Content is compressed with `gzip` which isn't supported");

  const auto [headers, body] =
      curl("/ostrel.gateway.v1.RouterGateway/ConnectSlot", "-H 'grpc-encoding: gzip'");
  // 12 is UNIMPLEMENTED, and grpc-accept-encoding tells the client that only identity is taken.
  EXPECT_NE(headers.find("grpc-status: 12"), std::string::npos) << headers;
  EXPECT_NE(headers.find("grpc-accept-encoding: identity"), std::string::npos) << headers;
  EXPECT_EQ(body, 0u);

  const auto [identity, identity_body] =
      curl("/ostrel.gateway.v1.RouterGateway/ConnectSlot", "-H 'grpc-encoding: identity'");
  // An identity encoding is accepted: the empty request reaches the echo, which ends with status
  // 0.
  EXPECT_NE(identity.find("grpc-status: 0"), std::string::npos) << identity;
}

TEST_F(GrpcGatewayTest, UnknownMethodsAndPathsAreUnimplemented) {
  // An unknown method, a wrong letter case, a trailing slash, another service and the root must
  // each give UNIMPLEMENTED with no grpc-message and no body.
  for (const std::string path :
       {"/ostrel.gateway.v1.RouterGateway/Nope", "/ostrel.gateway.v1.RouterGateway/connectSlot",
        "/ostrel.gateway.v1.RouterGateway/ConnectSlot/", "/other.Service/Call", "/"}) {
    SCOPED_TRACE(path);
    const auto result = python("unknown " + path);
    EXPECT_EQ(result.value("code", ""), "UNIMPLEMENTED") << result.dump();
    const auto [headers, body] = curl(path);
    EXPECT_NE(headers.find("HTTP/2 200"), std::string::npos) << headers;
    EXPECT_NE(headers.find("grpc-status: 12"), std::string::npos) << headers;
    EXPECT_NE(headers.find("content-type: application/grpc"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("grpc-message"), std::string::npos) << headers;
    EXPECT_EQ(body, 0u);
  }
}

} // namespace
} // namespace ostrel::proto
