// The client connection's keep-alive: a peer that stops answering PINGs is dropped, with or
// without open streams; one that answers keeps the connection usable across many intervals.

#include "lib/h2/client_connection.hpp"
#include "lib/http/h2_server.hpp"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace ostrel::h2 {
namespace {

// Upper bound for one wait on a stream event; each io_context runs for three times this, so a hung
// test ends instead of blocking.
constexpr auto kBound = 10s;

// Starts HTTP/2 as a server would (its SETTINGS, then the acknowledgement of the client's),
// then reads and ignores everything, PINGs included, keeping the socket open.
awaitable<void> silent_peer(tcp::acceptor& acceptor) {
  // An accept error, including the one caused by stop_on_error closing the acceptor, ends the peer
  // without writing anything.
  auto [accept_error, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
  if (accept_error)
    co_return;
  // The peer writes the first array at once and the second only once, after its first successful
  // read, and nothing else afterwards.
  static constexpr std::array<unsigned char, 9> settings = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  static constexpr std::array<unsigned char, 9> settings_ack = {0, 0, 0, 4, 1, 0, 0, 0, 0};
  co_await asio::async_write(socket, asio::buffer(settings), asio::as_tuple(use_awaitable));
  std::array<char, 4096> sink{};
  bool acknowledged = false;
  // Every read is discarded, so PINGs from the client get no answer; the loop ends only on a read
  // error such as the client closing.
  for (;;) {
    auto [read_error, n] =
        co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
    if (read_error)
      co_return;
    if (!acknowledged) {
      acknowledged = true;
      co_await asio::async_write(socket, asio::buffer(settings_ack), asio::as_tuple(use_awaitable));
    }
  }
}

// Suspends the caller on its own executor; as_tuple swallows the wait's error, so a cancelled
// pause ends early without throwing.
awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(use_awaitable));
}

// Loopback address and the port the OS chose for the acceptor, which was bound to port 0.
ClientEndpoint endpoint_of(const tcp::acceptor& acceptor) {
  return ClientEndpoint{false, "127.0.0.1", acceptor.local_endpoint().port()};
}

// The silent peer never answers this request, and the pong handler answers it like any other.
Headers request_headers() {
  Headers headers;
  headers.push_back(Header{":method", "POST"});
  headers.push_back(Header{":scheme", "http"});
  headers.push_back(Header{":authority", "127.0.0.1"});
  headers.push_back(Header{":path", "/ping"});
  return headers;
}

// A test body that throws fails the test and lets the peer's accept end.
auto stop_on_error(tcp::acceptor& acceptor) {
  // Runs as the completion of the test coroutine; a null exception_ptr means the body returned
  // normally.
  return [&acceptor](std::exception_ptr error) {
    if (!error)
      return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    // Closing the acceptor ends a silent_peer or serve still waiting in accept, so io.run_for can
    // return once nothing else is pending.
    boost::system::error_code ignored;
    acceptor.close(ignored);
  };
}

// Filled by the test coroutine and checked after io.run_for returns; a run that never connected is
// caught by the check on connected.
struct Outcome {
  bool connected = false;
  bool alive = true;
  std::string failure;
  // Set only when the stream's event arrived before kBound elapsed.
  std::optional<StreamEvent> stream_end;
};

TEST(ClientKeepalive, AnUnansweredPingEndsTheConnection) {
  struct Case {
    const char* name;
    bool open_stream;
  };
  // The same check runs with no stream, where only the keep-alive can notice the silence, and with
  // one stream waiting on its next event.
  const Case cases[] = {{"idle", false}, {"with an open stream", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(io, silent_peer(acceptor), asio::detached);
    ClientOptions options;
    // Pings every 20ms and allows each 100ms for an answer, so the silent peer should be dropped
    // well within the idle case's 500 pauses of 20ms.
    options.keepalive_interval = 20ms;
    options.keepalive_timeout = 100ms;
    Outcome outcome;
    // connect and the test coroutine both use this strand, so outcome and the connection are
    // touched from one sequence of handlers.
    auto strand = asio::make_strand(io);
    auto test = [&]() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto connecting = ClientConnection::connect(strand, endpoint_of(acceptor), options);
      auto connection = co_await std::move(connecting);
      outcome.connected = true;
      if (c.open_stream) {
        const auto id = connection->open_stream(request_headers());
        auto next = connection->next_event(id);
        auto bound = pause(kBound);
        // Races the stream's next event against kBound; index 0 means the event came first and the
        // pause was cancelled.
        auto ended = co_await (std::move(next) || std::move(bound));
        if (ended.index() == 0)
          outcome.stream_end = std::get<0>(std::move(ended));
      } else {
        // Polls alive() every 20ms, at most 500 times, stopping as soon as the connection reports
        // it is gone.
        for (int i = 0; i < 500 && connection->alive(); ++i)
          co_await pause(20ms);
      }
      outcome.alive = connection->alive();
      outcome.failure = connection->failure();
      // Closing both the connection and the acceptor lets the silent peer's read and any pending
      // accept finish, leaving io.run_for nothing to wait on.
      connection->close();
      acceptor.close();
    };
    asio::co_spawn(strand, test(), stop_on_error(acceptor));
    // Bounded run: if the keep-alive never fires the test still ends, and the assertions below
    // fail instead of hanging.
    io.run_for(3 * kBound);

    ASSERT_TRUE(outcome.connected);
    EXPECT_FALSE(outcome.alive);
    EXPECT_EQ(outcome.failure, "keep-alive ping was not answered");
    if (c.open_stream) {
      ASSERT_TRUE(outcome.stream_end) << "the stream did not end with the connection";
      EXPECT_EQ(outcome.stream_end->kind, StreamEvent::Kind::Closed);
      // The stream's end must mark the connection as lost, not only closed.
      EXPECT_TRUE(outcome.stream_end->connection_lost);
    }
  }
}

TEST(ClientKeepalive, AnsweredPingsKeepTheConnectionAcrossManyIntervals) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Requesting this at the end lets serve_http2 finish its connection so the io_context can empty.
  auto drain = std::make_shared<http::DrainSignal>();
  // Answers every request with 200, no body and empty trailers; finish runs only if the head was
  // written.
  http::Handler pong = [](http::Request&, http::Response& response) -> awaitable<void> {
    Headers none;
    if (co_await response.write_head(200, std::move(none))) {
      Headers trailers;
      co_await response.finish(std::move(trailers));
    }
  };
  auto serve = [&]() -> awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (!ec)
      co_await http::serve_http2(std::move(socket), "", pong, drain, http::Http2Options{});
  };
  asio::co_spawn(io, serve(), asio::detached);

  ClientOptions options;
  options.keepalive_interval = 10ms;
  // Pings go out every 10ms and each gets a generous 5s, so the test checks that answers keep
  // arriving, not that they are fast.
  options.keepalive_timeout = 5s;
  // At least 20 answered pings means the connection lived through at least 20 intervals.
  constexpr std::uint64_t kPings = 20;
  std::uint64_t answered = 0;
  bool alive = false;
  std::string status;
  auto strand = asio::make_strand(io);
  auto test = [&]() -> awaitable<void> {
    auto connecting = ClientConnection::connect(strand, endpoint_of(acceptor), options);
    auto connection = co_await std::move(connecting);
    // Waits at most 1000 pauses of 10ms for the answer count to reach kPings, stopping early if
    // the connection dies.
    for (int i = 0; i < 1000 && connection->alive() && connection->pings_answered() < kPings; ++i)
      co_await pause(10ms);
    answered = connection->pings_answered();
    alive = connection->alive();
    // Still carries a request after all those pings.
    const auto id = connection->open_stream(request_headers());
    connection->end_stream(id);
    // Reads at most ten events, stopping once :status is seen or the stream closes; a response
    // that never comes is ended by the bound on io.run_for.
    for (int i = 0; i < 10 && status.empty(); ++i) {
      auto event = co_await connection->next_event(id);
      if (event.kind == StreamEvent::Kind::HeaderBlock) {
        for (const auto& header : event.headers)
          if (header.name == ":status")
            status = header.value;
      } else if (event.kind == StreamEvent::Kind::Closed) {
        break;
      }
    }
    connection->close();
    // Requesting drain lets serve_http2 end its connection so nothing keeps the io_context busy.
    drain->request();
  };
  asio::co_spawn(strand, test(), stop_on_error(acceptor));
  io.run_for(3 * kBound);

  EXPECT_GE(answered, kPings);
  EXPECT_TRUE(alive);
  EXPECT_EQ(status, "200");
}

} // namespace
} // namespace ostrel::h2
