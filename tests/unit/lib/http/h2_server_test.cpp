/*
 * Runs end-to-end tests of serve_http2 against the test H2Client over loopback. Each test sets
 * options, then run() connects a client, serves the accepted socket on its own strand with the
 * fixture's handler, drain signal and cancellation slot, runs the test body as the client, and
 * waits until both the body and the server connection have ended. The handler dispatches on the
 * request path to behaviours that echo, hold behind a gate, produce large bodies, watch for a lost
 * peer, count, read gRPC messages or post work, and records what it saw in probe for the test body
 * to check. The gate lets a test keep handlers waiting until it opens it.
 */
#include "h2_client.hpp"
#include "lib/h2/piece_buffers.hpp"
#include "lib/h2/wakeup.hpp"
#include "lib/http/h2_server.hpp"
#include "proto/grpc/framing.hpp"
#include "proto/grpc/server_call.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace ostrel::http {
namespace {

using test::H2Client;

// Shared between handlers and test bodies on one io_context; tests that run several times reset it
// with probe = {}.
struct Probe {
  int handled = 0;
  int started = 0;
  // Stays -1 until the first /posts callback runs, which stores how many /posts handlers had
  // started by then.
  int started_before_first_post = -1;
  // Bytes /big has produced, counted across the whole run.
  std::size_t written = 0;
  std::size_t read_total = 0;
  // Once set it stays set; handlers waiting on the gate recheck it after each wakeup.
  bool gate_open = false;
  bool gone = false;
  // Kind of the read that ended a body loop, such as Error for a reset, timeout or lost
  // connection.
  std::optional<BodyChunk::Kind> last_read;
  std::string read_error;
};

// Braced lists stay out of co_await (ARCHITECTURE.md, "g++ 12 and co_await").
Headers one_header(std::string name, std::string value) {
  Headers headers;
  headers.push_back(Header{std::move(name), std::move(value)});
  return headers;
}

// Number after the first "n=" in the query, or 0 without one; "n=300" gives 300.
std::size_t query_size(const Request& request) {
  const auto at = request.query.find("n=");
  return at == std::string::npos ? 0 : std::stoul(request.query.substr(at + 2));
}

// Splits a message that starts "head:" after those five bytes.
std::optional<std::size_t> split_after_marker(std::string_view first, std::size_t) {
  // Returns nullopt while the bytes seen are a prefix of the marker and could still become it, 0
  // once they cannot, and 5 once the marker is complete: "he" gives nullopt, "hx" gives 0,
  // "head:abc" gives 5.
  constexpr std::string_view marker = "head:";
  if (first.size() < marker.size())
    return marker.starts_with(first) ? std::nullopt : std::optional<std::size_t>(0);
  return first.starts_with(marker) ? marker.size() : 0;
}

// Sizes /small-pieces writes, one per write_body call; small_pieces_body builds a body of their
// total length.
constexpr std::size_t kSmallPieces[] = {300, 1000, 1023, 1024, 1025, 2000, 4000, 4096, 700};

std::string small_pieces_body(std::size_t shift) {
  // Each byte depends on its offset and on shift, so streams with different shifts get different
  // bodies and bytes overwritten with '#' or by another stream show up in the comparison.
  std::string out;
  for (const std::size_t n : kSmallPieces)
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(static_cast<char>('a' + (out.size() * 7 + shift) % 26));
  return out;
}

class H2ServerTest : public ::testing::Test {
protected:
  // Rechecks the flag after each wakeup, so only open_gate, which sets it before notifying, lets a
  // handler through.
  awaitable<void> wait_gate() {
    while (!probe.gate_open)
      co_await gate.wait();
  }
  void open_gate() {
    probe.gate_open = true;
    gate.notify();
  }

  Handler handler() {
    return [this](Request& request, Response& response) -> awaitable<void> {
      ++probe.handled;
      // /echo streams the body back in reads of ?n= bytes, 16384 by default, and sends the byte
      // total as the x-total trailer; /gated-echo first waits for the gate.
      if (request.path == "/echo" || request.path == "/gated-echo") {
        if (request.path == "/gated-echo") {
          ++probe.started;
          co_await wait_gate();
        }
        // A false result from write_head or write_body means the response can no longer be
        // written, and the handler stops.
        if (!co_await response.write_head(200,
                                          one_header("content-type", "application/octet-stream")))
          co_return;
        // ?n= sets the size of the reads.
        const std::size_t read_size = query_size(request) == 0 ? 16384 : query_size(request);
        std::size_t total = 0;
        for (;;) {
          auto chunk = co_await request.body->read(read_size);
          if (chunk.kind != BodyChunk::Kind::Data)
            break;
          total += chunk.bytes.size();
          if (!co_await response.write_body(std::move(chunk.bytes)))
            co_return;
        }
        co_await response.finish(one_header("x-total", std::to_string(total)));
      } else if (request.path == "/hold") {
        // /hold waits for the gate before reading anything, so its body waits in the stream's
        // window until the gate opens.
        ++probe.started;
        co_await wait_gate();
        for (;;) {
          auto chunk = co_await request.body->read(65536);
          if (chunk.kind != BodyChunk::Kind::Data)
            break;
          probe.read_total += chunk.bytes.size();
        }
        co_await response.write_head(200, {});
        co_await response.finish();
      } else if (request.path == "/big") {
        const std::size_t n = query_size(request);
        co_await response.write_head(200, one_header("content-length", std::to_string(n)));
        while (probe.written < n) {
          const std::size_t piece = std::min<std::size_t>(65536, n - probe.written);
          if (!co_await response.write_body(std::string(piece, 'b'))) {
            probe.gone = true;
            co_return;
          }
          probe.written += piece;
        }
        co_await response.finish();
      } else if (request.path == "/watch") {
        ++probe.started;
        for (;;) {
          auto chunk = co_await request.body->read(65536);
          if (chunk.kind != BodyChunk::Kind::Data) {
            probe.last_read = chunk.kind;
            probe.read_error = chunk.error;
            break;
          }
          probe.read_total += chunk.bytes.size();
        }
        co_await response.wait_peer_gone();
        probe.gone = response.peer_gone();
      } else if (request.path == "/count") {
        // Reads the whole body; a failed read is answered 400.
        for (;;) {
          auto chunk = co_await request.body->read(65536);
          if (chunk.kind != BodyChunk::Kind::Data) {
            probe.last_read = chunk.kind;
            probe.read_error = chunk.error;
            break;
          }
          probe.read_total += chunk.bytes.size();
        }
        const bool failed = probe.last_read == BodyChunk::Kind::Error;
        // The third argument ends the stream with the head alone: 400 after a failed read, 200
        // otherwise.
        co_await response.write_head(failed ? 400 : 200, {}, true);
      } else if (request.path == "/grpc") {
        // One message of a gRPC request stream, whose peer may be silent for long.
        auto messages = grpc::request_messages(std::move(request.body), std::nullopt);
        auto item = co_await messages->next();
        probe.last_read = item.is_message() ? BodyChunk::Kind::Data : BodyChunk::Kind::Error;
        if (item.is_message())
          probe.read_total = item.message().size();
        co_await response.write_head(200, {}, true);
      } else if (request.path == "/messages") {
        // Reads a message stream as a data slot does, woken by arrivals and taking what is
        // there; the second message waits for the gate while later bytes pile up. Echoes
        // every message's bytes.
        auto messages =
            grpc::request_messages(std::move(request.body), std::nullopt, split_after_marker);
        // /messages wakes on each on_ready callback and then takes what try_next has; an empty
        // result sends it back to waiting.
        auto arrived = std::make_shared<h2::Wakeup>(co_await asio::this_coro::executor);
        messages->on_ready([arrived] { arrived->notify(); });
        co_await response.write_head(200, {});
        std::size_t count = 0;
        for (;;) {
          // After the first message the loop waits for the gate, so later bytes pile up before it
          // reads again.
          if (count == 1)
            co_await wait_gate();
          auto item = messages->try_next();
          if (!item) {
            co_await arrived->wait();
            continue;
          }
          if (!item->is_message())
            break;
          ++count;
          grpc::Message& message = item->message();
          // Counts the messages delivered with a non-empty tail.
          probe.read_total += message.tail.empty() ? 0 : 1;
          // Echoes head then tail, so the response is each message's bytes in order.
          const bool written = co_await response.write_body(message.head + message.tail);
          if (!written)
            co_return;
        }
        co_await response.finish(one_header("x-count", std::to_string(count)));
      } else if (request.path == "/small-pieces") {
        // Pieces in the thread's small buffers, each in a write of its own, about as long as
        // the shortest that goes out as a view; after each write a small buffer is taken and
        // scribbled on, as the next request would. ?n= shifts the bytes.
        co_await response.write_head(200, {});
        const std::string bytes = small_pieces_body(query_size(request));
        std::size_t at = 0;
        for (const std::size_t n : kSmallPieces) {
          // A buffer from the thread's small spares, filled with the next n bytes of the body.
          std::string piece = h2::small_buffer(n);
          piece.append(bytes, at, n);
          at += n;
          if (!co_await response.write_body(std::move(piece)))
            co_return;
          // Takes a small buffer, fills its whole capacity with '#' and gives it back, so a spare
          // still referred to by unsent output would put '#' into a body.
          std::string scribbled = h2::small_buffer(0);
          scribbled.assign(scribbled.capacity(), '#');
          h2::spare_piece_buffer(std::move(scribbled));
        }
        co_await response.finish();
      } else if (request.path == "/early") {
        co_await response.write_head(200, {});
        co_await response.write_body("answered early");
        co_await response.finish();
      } else if (request.path == "/posts") {
        ++probe.started;
        asio::post(co_await asio::this_coro::executor, [this] {
          if (probe.started_before_first_post < 0)
            probe.started_before_first_post = probe.started;
        });
        co_await response.write_head(200, {}, true);
      } else if (request.path == "/no-content") {
        // A 204 response, after which the written body must not reach the client.
        co_await response.write_head(204, {});
        co_await response.write_body("dropped");
        co_await response.finish();
      } else {
        // Any other path gets a 404 with no body.
        co_await response.write_head(404, {}, true);
      }
    };
  }

  // Runs `body` as a client of one server connection, then closes the client and waits
  // (bounded) for the server side to end.
  void run(std::function<awaitable<void>(H2Client&)> body, h2::Settings client_settings = {}) {
    // Port 0 lets the OS pick a free port; the client connects to whatever local_endpoint reports.
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    bool body_done = false;
    bool served = false;
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          tcp::socket client_socket(ioc);
          co_await client_socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
          auto server_socket =
              co_await acceptor.async_accept(asio::make_strand(ioc), asio::use_awaitable);
          asio::co_spawn(server_socket.get_executor(),
                         serve_http2(std::move(server_socket), "", handler(), drain, options),
                         asio::bind_cancellation_slot(cancel.slot(),
                                                      [&](std::exception_ptr) { served = true; }));
          H2Client client(std::move(client_socket), client_settings);
          co_await body(client);
          body_done = true;
          // Closing the client socket is what lets the server connection end in tests that do not
          // drain or cancel it.
          client.close();
        },
        [](std::exception_ptr error) {
          if (error)
            std::rethrow_exception(error);
        });
    // Runs in 100ms slices, at most 600 of them (60s), stopping once both the body and the server
    // connection have finished.
    for (int i = 0; i < 600 && !(body_done && served); ++i)
      ioc.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(body_done);
    EXPECT_TRUE(served) << "the server connection did not end";
  }

  asio::io_context ioc;
  h2::Wakeup gate{ioc.get_executor()};
  Probe probe;
  // Shared with serve_http2; request() starts a drain of its connection.
  std::shared_ptr<DrainSignal> drain = std::make_shared<DrainSignal>();
  Http2Options options;
  asio::cancellation_signal cancel;
};

// Cycles through 'a' to 'z' in steps of 7 with an offset that changes every 251 bytes, so a chunk
// placed at the wrong offset of a large body differs from the expected bytes.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// The connection still serves a new stream after one of its streams failed.
awaitable<void> expect_a_new_stream_served(H2Client& client) {
  // An echo on a fresh stream must come back whole, so the earlier failure did not take the
  // connection with it.
  const auto after = client.request("POST", "/echo", false);
  client.session().write_data(after, "still here");
  client.session().end_data(after, {});
  EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(after).closed; }));
  EXPECT_EQ(client.stream(after).body, "still here");
}

TEST_F(H2ServerTest, EchoesBodyWithTrailersAndDropsBodiesThatCannotExist) {
  // 3u << 20 is 3 MiB, sent in one write before anything is read back.
  const std::string sent = pattern(3u << 20);
  run([&](H2Client& client) -> awaitable<void> {
    const auto echo = client.request("POST", "/echo?ignored=1", false);
    client.session().write_data(echo, sent);
    client.session().end_data(echo, {});
    // HEAD to /big: the response carries content-length 100000 and must arrive with no body.
    const auto head = client.request("HEAD", "/big?n=100000", true);
    // /no-content answers 204 and then tries to write a body.
    const auto empty = client.request("GET", "/no-content", true);
    EXPECT_TRUE(co_await client.pump_until([&] {
      return client.stream(echo).closed && client.stream(head).closed &&
             client.stream(empty).closed;
    }));
    const auto& e = client.stream(echo);
    EXPECT_EQ(e.error, 0u);
    EXPECT_TRUE(e.body == sent) << e.body.size();
    EXPECT_EQ(first_header(e.trailers, "x-total"), std::to_string(sent.size()));
    EXPECT_EQ(first_header(client.stream(head).headers, ":status"), "200");
    EXPECT_EQ(first_header(client.stream(head).headers, "content-length"), "100000");
    EXPECT_TRUE(client.stream(head).body.empty());
    EXPECT_EQ(first_header(client.stream(empty).headers, ":status"), "204");
    EXPECT_TRUE(client.stream(empty).body.empty());
  });
}

// Both ends write DATA frames as views of the pieces, small ones copied: pieces of every
// size, split across frames and interleaved with another stream's, arrive in order.
TEST_F(H2ServerTest, PiecesOfMixedSizesOnTwoStreamsComeBackByteIdentical) {
  const std::string first = pattern(3u << 20);
  // 2 MiB plus 777 bytes with the first 13 dropped, so its length and bytes differ from first.
  const std::string second = pattern((2u << 20) + 777).substr(13);
  run([&](H2Client& client) -> awaitable<void> {
    const std::int32_t ids[] = {client.request("POST", "/echo", false),
                                client.request("POST", "/echo", false)};
    const std::string* bodies[] = {&first, &second};
    std::size_t offsets[] = {0, 0};
    // Sizes around 1024 and 16384 and up to 256 KiB; stream s starts four entries further on, so
    // the two streams write different sizes in the same turn.
    constexpr std::size_t sizes[] = {1, 700, 1023, 1024, 5000, 16383, 16385, 70000, 262144};
    for (std::size_t turn = 0; offsets[0] < first.size() || offsets[1] < second.size(); ++turn) {
      for (std::size_t s = 0; s < 2; ++s) {
        // In turn 0 stream 0 writes 1 byte and stream 1 writes 5000; the last piece is cut to what
        // is left.
        const std::size_t n =
            std::min(sizes[(turn + 4 * s) % std::size(sizes)], bodies[s]->size() - offsets[s]);
        if (n == 0)
          continue;
        client.session().write_owned(ids[s], bodies[s]->substr(offsets[s], n));
        offsets[s] += n;
        if (offsets[s] == bodies[s]->size())
          client.session().end_data(ids[s], {});
      }
      // Flushes only every eighth turn, so pieces of both streams queue up and get framed
      // together.
      if (turn % 8 == 0)
        co_await client.flush();
    }
    EXPECT_TRUE(co_await client.pump_until(
        [&] { return client.stream(ids[0]).closed && client.stream(ids[1]).closed; }));
    for (std::size_t s = 0; s < 2; ++s) {
      const auto& stream = client.stream(ids[s]);
      EXPECT_EQ(stream.error, 0u);
      EXPECT_TRUE(stream.body == *bodies[s]) << s << ": " << stream.body.size();
      EXPECT_EQ(first_header(stream.trailers, "x-total"), std::to_string(bodies[s]->size()));
    }
  });
}

// A small written piece's buffer goes back to the thread's small buffers once the output no
// longer refers to it: copied whole into the output, or once a piece written as a view has
// been sent. A buffer given back early would be scribbled on before it is sent (and under
// AddressSanitizer it is poisoned while it waits to be taken).
TEST_F(H2ServerTest, SmallPiecesComeBackIntactWhileTheirBuffersCirculate) {
  run([&](H2Client& client) -> awaitable<void> {
    std::vector<std::int32_t> ids;
    // Eight streams, each shifting the bytes by s + 1, so every body is distinct.
    for (std::size_t s = 0; s < 8; ++s)
      ids.push_back(client.request("GET", "/small-pieces?n=" + std::to_string(s + 1), true));
    EXPECT_TRUE(co_await client.pump_until([&] {
      return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).closed; });
    }));
    for (std::size_t s = 0; s < ids.size(); ++s) {
      const auto& stream = client.stream(ids[s]);
      EXPECT_EQ(stream.error, 0u);
      EXPECT_TRUE(stream.body == small_pieces_body(s + 1)) << s << ": " << stream.body.size();
    }
  });
}

// A body that fills the stream's window before its handler reads comes back whole, read in
// sizes below, at and above a body piece's.
TEST_F(H2ServerTest, BodyHeldInTheWindowIsReadWholeInReadsOfAnySize) {
  options.stream_window = 1u << 20; // the router's: several pieces wait
  const std::string sent = pattern((3u << 20) + 4321);
  // The same upload runs once per read size, each with a fresh probe and a restarted io_context.
  for (const std::size_t read_size : {1000u, 100'000u, 262'144u, 300'000u, 1u << 20}) {
    SCOPED_TRACE(read_size);
    // Reset so started counts only this run's handler.
    probe = {};
    ioc.restart();
    run([&](H2Client& client) -> awaitable<void> {
      const auto echo = client.request("POST", "/gated-echo?n=" + std::to_string(read_size), false);
      client.session().write_data(echo, sent);
      client.session().end_data(echo, {});
      // Lets the server take what its window allows while the handler waits at the gate.
      co_await client.settle();
      // The handler has started and is waiting at the gate, having read nothing.
      EXPECT_EQ(probe.started, 1);
      open_gate();
      EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(echo).closed; }));
      const auto& stream = client.stream(echo);
      EXPECT_EQ(stream.error, 0u);
      EXPECT_TRUE(stream.body == sent) << stream.body.size();
      EXPECT_EQ(first_header(stream.trailers, "x-total"), std::to_string(sent.size()));
    });
  }
}

// A body goes out in DATA frames as long as the peer announced it takes, and no longer.
TEST_F(H2ServerTest, DataFramesAreAsLongAsThePeerTakes) {
  struct Case {
    std::uint32_t announced;
    bool longer_than_default;
  };
  // 16384 is the HTTP/2 default maximum frame size; announcing 1 MiB should let DATA chunks grow
  // past it.
  for (const Case c : {Case{16384, false}, Case{1u << 20, true}}) {
    probe = {};
    ioc.restart();
    h2::Settings settings;
    settings.max_frame_size = c.announced;
    run(
        [&](H2Client& client) -> awaitable<void> {
          const auto big = client.request("GET", "/big?n=1048576", true);
          EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(big).closed; }));
          const auto& stream = client.stream(big);
          EXPECT_EQ(stream.body, std::string(1u << 20, 'b'));
          EXPECT_EQ(stream.longest_data_chunk > 16384, c.longer_than_default) << c.announced;
        },
        settings);
  }
}

// Messages larger than the stream's window, split and whole, in DATA frames of every size,
// while the reader stops and starts: they arrive whole and in order.
TEST_F(H2ServerTest, MessagesReadOnArrivalComeWholeAndInOrder) {
  // 256 KiB per stream: the 300000- and 262200-byte messages below do not fit in the window whole.
  options.stream_window = 256u << 10;
  std::vector<std::string> sent;
  // Every message but the last starts with "head:", including one with nothing after the marker;
  // the last has no marker and is not split.
  for (const std::size_t size : {70'000u, 300'000u, 3u, 4'000u, 262'200u, 0u, 9'000u})
    sent.push_back("head:" + pattern(size));
  sent.push_back(pattern(100'000));
  std::string stream;
  // append_message frames each message for the body; the expected echo is the messages' bytes
  // concatenated without framing.
  for (const auto& message : sent)
    grpc::append_message(stream, message);
  std::string expected;
  for (const auto& message : sent)
    expected += message;
  run([&](H2Client& client) -> awaitable<void> {
    const auto call = client.request("POST", "/messages", false);
    constexpr std::size_t sizes[] = {1, 700, 16383, 16385, 70000, 5, 262144};
    // Pieces cycle through the sizes regardless of message boundaries, flushing every fourth turn.
    for (std::size_t at = 0, turn = 0; at < stream.size(); ++turn) {
      const std::size_t n = std::min(sizes[turn % std::size(sizes)], stream.size() - at);
      client.session().write_owned(call, stream.substr(at, n));
      at += n;
      if (turn % 4 == 0)
        co_await client.flush();
    }
    client.session().end_data(call, {});
    // Returns once the connection goes quiet while the handler waits at the gate after its first
    // message.
    co_await client.settle();
    open_gate();
    EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(call).closed; }));
    const auto& answer = client.stream(call);
    EXPECT_EQ(answer.error, 0u);
    EXPECT_TRUE(answer.body == expected) << answer.body.size() << " of " << expected.size();
    EXPECT_EQ(first_header(answer.trailers, "x-count"), std::to_string(sent.size()));
    EXPECT_EQ(probe.read_total, 4u); // the messages of 4 KiB and more that start "head:"
  });
}

TEST_F(H2ServerTest, UnreadStreamHoldsOnlyItsWindowAndDoesNotStallAnother) {
  // Limits what the server accepts on each stream to 256 KiB.
  options.stream_window = 256u << 10;
  const std::string held(2u << 20, 'h');
  const std::string echoed = pattern(2u << 20);
  run([&](H2Client& client) -> awaitable<void> {
    const auto slow = client.request("POST", "/hold", false);
    client.session().write_data(slow, held);
    client.session().end_data(slow, {});
    co_await client.settle();
    // The server took no more than the stream's window while its handler reads nothing.
    const std::size_t sent = held.size() - client.session().pending_output(slow);
    EXPECT_LE(sent, options.stream_window);
    EXPECT_GT(sent, 0u);

    // A second stream on the same connection must complete while the first still holds its window.
    const auto fast = client.request("POST", "/echo", false);
    client.session().write_data(fast, echoed);
    client.session().end_data(fast, {});
    EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(fast).closed; }));
    EXPECT_EQ(client.stream(fast).body.size(), echoed.size());
    // /hold is still at the gate, so its stream cannot have closed.
    EXPECT_FALSE(client.stream(slow).closed);

    open_gate();
    EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(slow).closed; }));
    // Once the gate opens the handler reads all 2 MiB, so the held window was refilled as it read.
    EXPECT_EQ(probe.read_total, held.size());
    EXPECT_EQ(client.stream(slow).error, 0u);
  });
}

TEST_F(H2ServerTest, ReaderThatStopsMakesTheProducerWait) {
  const std::size_t total = 8u << 20;
  h2::Settings settings;
  // The client gives each stream a 64 KiB window and the connection 1 MiB; the held stream returns
  // nothing until release.
  settings.stream_window = 64u << 10;
  settings.connection_window = 1u << 20;
  run(
      [&](H2Client& client) -> awaitable<void> {
        const auto big = client.request("GET", "/big?n=" + std::to_string(total), true);
        client.stream(big).hold = true;
        co_await client.settle();
        // Produced: at most the client's window, the server's queue bound and one piece.
        EXPECT_LE(probe.written, settings.stream_window + options.output_high_water + 65536);
        EXPECT_LT(client.stream(big).body.size(), total);
        // Giving back the held bytes reopens the window so the producer can run to the end.
        client.release(big);
        EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(big).closed; },
                                               std::chrono::seconds(60)));
        EXPECT_EQ(client.stream(big).body.size(), total);
        EXPECT_EQ(probe.written, total);
      },
      settings);
}

TEST_F(H2ServerTest, EarlyAnswerToAnUnreadUploadEndsTheStreamCleanly) {
  run([&](H2Client& client) -> awaitable<void> {
    const auto upload = client.request("POST", "/early", false);
    // 4 MiB without end_data; /early answers without reading any of it.
    client.session().write_data(upload, std::string(4u << 20, 'u'));
    // The client never ends its body; the server ends the stream without an error.
    EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(upload).closed; }));
    EXPECT_EQ(client.stream(upload).body, "answered early");
    EXPECT_EQ(client.stream(upload).error, 0u);
    // ended shows the server ended its side of the stream after answering.
    EXPECT_TRUE(client.stream(upload).ended);
  });
}

TEST_F(H2ServerTest, ResetMidBodyWakesTheHandlerAndSparesTheConnection) {
  run([&](H2Client& client) -> awaitable<void> {
    const auto watched = client.request("POST", "/watch", false);
    client.session().write_data(watched, std::string(100000, 'w'));
    // Waits until the handler has read all 100000 bytes before resetting.
    EXPECT_TRUE(co_await client.pump_until([&] { return probe.read_total == 100000; }));
    // Resets only this stream; the handler's pending read must fail with STREAM_RESET_ERROR.
    client.session().reset(watched, NGHTTP2_CANCEL);
    EXPECT_TRUE(co_await client.pump_until([&] { return probe.gone; }));
    EXPECT_EQ(probe.last_read, BodyChunk::Kind::Error);
    EXPECT_EQ(probe.read_error, STREAM_RESET_ERROR);

    co_await expect_a_new_stream_served(client);
  });
}

TEST_F(H2ServerTest, BodyThatStopsFailsTheReadAndTheStreamIsReset) {
  // A body that sends nothing for 200ms fails its pending read.
  options.request_body_timeout = std::chrono::milliseconds(200);
  run([&](H2Client& client) -> awaitable<void> {
    const auto stalled = client.request("POST", "/count", false);
    client.session().write_data(stalled, "ab"); // and nothing more, never the end
    EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(stalled).closed; }));
    // The response still arrives: 400 for the failed read, and no error code on the stream.
    EXPECT_EQ(first_header(client.stream(stalled).headers, ":status"), "400");
    EXPECT_EQ(client.stream(stalled).error, 0u);
    EXPECT_EQ(probe.read_total, 2u);
    EXPECT_EQ(probe.last_read, BodyChunk::Kind::Error);
    EXPECT_EQ(probe.read_error, BODY_TIMEOUT_ERROR);

    co_await expect_a_new_stream_served(client);
  });
}

TEST_F(H2ServerTest, GrpcRequestStreamsMayStaySilent) {
  // 100ms bound, yet the /grpc request below stays silent for 400ms and its read must not fail.
  options.request_body_timeout = std::chrono::milliseconds(100);
  run([&](H2Client& client) -> awaitable<void> {
    const auto call = client.request("POST", "/grpc", false);
    co_await client.settle(std::chrono::milliseconds(400)); // silent for four bounds
    // An eight-byte write the handler reads as one message of three bytes.
    client.session().write_data(call, std::string("\0\0\0\0\3abc", 8));
    EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(call).closed; }));
    EXPECT_EQ(probe.last_read, BodyChunk::Kind::Data);
    EXPECT_EQ(probe.read_total, 3u);
  });
}

// The client's encoder refers back to a field it has stored in its table: about a kilobyte
// on the wire decodes to more than the bound.
TEST_F(H2ServerTest, HeaderListsPastTheBoundGet431WithoutTheHandler) {
  struct Case {
    const char* name;
    Headers fields;
    std::string status;
  };
  // 50 copies must go past the bound and 30 must not, which puts the bound between them.
  auto repeated = [](std::size_t count) {
    Headers fields;
    for (std::size_t i = 0; i < count; ++i)
      fields.push_back(Header{"x-big", std::string(1000, 'a')});
    return fields;
  };
  Headers many;
  // 2000 tiny fields: each is small, but together they pass the bound.
  for (int i = 0; i < 2000; ++i)
    many.push_back(Header{"x-f" + std::to_string(i), "v"});
  const std::vector<Case> cases = {
      {"one field referred to again and again", repeated(50), "431"},
      {"many small fields", many, "431"},
      {"just under the bound", repeated(30), "200"},
  };
  run([&](H2Client& client) -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Snapshot so the check below counts only this case's handler call: none for 431, one for
      // 200.
      const int handled = probe.handled;
      const auto id = client.request("GET", "/echo", true, c.fields);
      EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(id).closed; }));
      EXPECT_EQ(first_header(client.stream(id).headers, ":status"), c.status);
      EXPECT_EQ(client.stream(id).error, 0u);
      EXPECT_EQ(probe.handled - handled, c.status == "431" ? 0 : 1);
    }
  });
}

TEST_F(H2ServerTest, ServesHundredsOfConcurrentStreams) {
  // 600 streams, all held at the gate at the same time.
  constexpr int kStreams = 600;
  run([&](H2Client& client) -> awaitable<void> {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kStreams; ++i) {
      const auto id = client.request("POST", "/gated-echo", false);
      client.session().write_data(id, "stream " + std::to_string(i));
      client.session().end_data(id, {});
      ids.push_back(id);
    }
    // Every stream's handler is running at the same time before any of them answers.
    EXPECT_TRUE(co_await client.pump_until([&] { return probe.started == kStreams; }));
    open_gate();
    EXPECT_TRUE(co_await client.pump_until([&] {
      return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).closed; });
    }));
    // Each body must match its own stream, so no echoes were crossed.
    for (int i = 0; i < kStreams; ++i)
      EXPECT_EQ(client.stream(ids[i]).body, "stream " + std::to_string(i));
  });
}

// A handler that ends at once leaves work posted behind it: a burst of new streams starts
// in groups, each after what the group before it posted, not all in one turn.
TEST_F(H2ServerTest, BurstOfNewStreamsStartsInGroupsBehindWhatTheyPosted) {
  constexpr int kStreams = 300;
  run([&](H2Client& client) -> awaitable<void> {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kStreams; ++i)
      ids.push_back(client.request("GET", "/posts", true));
    EXPECT_TRUE(co_await client.pump_until([&] {
      return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).closed; });
    }));
    for (const auto id : ids)
      EXPECT_EQ(first_header(client.stream(id).headers, ":status"), "200");
    // More than zero and at most 64 handlers started before the first posted callback ran, so the
    // 300 starts came in groups, not all in one turn.
    EXPECT_GT(probe.started_before_first_post, 0);
    EXPECT_LE(probe.started_before_first_post, 64);
  });
}

TEST_F(H2ServerTest, LostConnectionWakesEveryHandler) {
  run([&](H2Client& client) -> awaitable<void> {
    // /watch reads until its body fails; /hold waits at the gate and reads nothing.
    client.request("POST", "/watch", false);
    client.request("POST", "/hold", false);
    EXPECT_TRUE(co_await client.pump_until([&] { return probe.started == 2; }));
    // Closes only the client socket; run() still waits for the server connection to end.
    client.close();
    // The held handler has its gate opened by the test only; the watching one must wake.
    asio::steady_timer pause(ioc);
    for (int i = 0; i < 100 && !probe.gone; ++i) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(probe.gone);
    EXPECT_EQ(probe.last_read, BodyChunk::Kind::Error);
    EXPECT_EQ(probe.read_error, CONNECTION_LOST_ERROR);
    // Lets the held handler leave so the server connection can end.
    open_gate();
  });
}

TEST_F(H2ServerTest, DrainSendsGoawayFinishesStartedStreamsAndRefusesNewOnes) {
  run([&](H2Client& client) -> awaitable<void> {
    const auto started = client.request("POST", "/hold", false);
    client.session().write_data(started, "in flight");
    client.session().end_data(started, {});
    EXPECT_TRUE(co_await client.pump_until([&] { return probe.started == 1; }));
    // Drain is requested while the /hold handler waits at the gate.
    drain->request();
    EXPECT_TRUE(co_await client.pump_until([&] { return client.goaway_received(); }));
    // A stream opened after GOAWAY must end with an error code instead of being served.
    const auto late = client.request("GET", "/echo", true);
    EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(late).closed; }));
    EXPECT_NE(client.stream(late).error, 0u);
    // The started stream stays open until its handler finishes.
    EXPECT_FALSE(client.stream(started).closed);
    open_gate();
    EXPECT_TRUE(co_await client.pump_until([&] { return client.stream(started).closed; }));
    EXPECT_EQ(first_header(client.stream(started).headers, ":status"), "200");
    EXPECT_EQ(client.stream(started).error, 0u);
    // With nothing left the server closes the connection itself.
    EXPECT_TRUE(co_await client.pump_until([&] { return client.connection_closed(); }));
  });
}

TEST_F(H2ServerTest, CancellingTheConnectionEndsItsIdleStreams) {
  run([&](H2Client& client) -> awaitable<void> {
    client.request("POST", "/watch", false);
    EXPECT_TRUE(co_await client.pump_until([&] { return probe.started == 1; }));
    // What a server does once its drain bound has passed.
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await client.pump_until([&] { return client.connection_closed(); }));
    // The watching handler sees its peer gone once the connection is cancelled.
    EXPECT_TRUE(probe.gone);
  });
}

TEST_F(H2ServerTest, SilentPeerIsDroppedAfterAnUnansweredPing) {
  // Pings every 100ms; the client below never reads again, so no ping is answered.
  options.keepalive_interval = std::chrono::milliseconds(100);
  run([&](H2Client& client) -> awaitable<void> {
    client.request("POST", "/watch", false);
    co_await client.flush();
    // The client now neither reads nor writes, like a peer whose host vanished.
    asio::steady_timer pause(ioc);
    // Waits at most 250 pauses of 20ms (5s) for the handler to see its peer gone.
    for (int i = 0; i < 250 && !probe.gone; ++i) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(probe.gone);
    EXPECT_EQ(probe.last_read, BodyChunk::Kind::Error);
  });
}

} // namespace
} // namespace ostrel::http
