/*
 * Tests protocol detection on a new connection. classify decides from a byte prefix whether the
 * peer sent the HTTP/2 client preface. sniff reads from a socket until classify decides, an error
 * occurs or the timeout passes. The sniff tests use a loopback TCP pair: a writer thread sends
 * pieces while the io_context runs the sniff coroutine. They check that the bytes read come back
 * so the chosen parser can start from them.
 */
#include "lib/http/sniff.hpp"

#include <boost/asio.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace ostrel::http {
namespace {

// classify returns nullopt while the bytes are still a prefix of the preface and Http2 once all of
// it is present. It returns Http1 at the first byte that differs. Empty input stays undecided, and
// so do 23 of the preface's 24 bytes.
TEST(Classify, DecidesAtTheFirstDifferingByte) {
  const std::string preface(http2_preface);
  struct Case {
    std::string bytes;
    std::optional<Protocol> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"P", std::nullopt},
      {"PRI * HTTP/2.0\r\n", std::nullopt},
      {preface.substr(0, 23), std::nullopt},
      {preface, Protocol::Http2},
      {preface + "\x00\x00\x12\x04", Protocol::Http2},
      {"G", Protocol::Http1},
      {"GET / HTTP/1.1\r\n\r\n", Protocol::Http1},
      {"POST", Protocol::Http1}, // differs at the second byte
      {"PRI * HTTP/1.1\r\n\r\n", Protocol::Http1},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r", Protocol::Http1}, // the last byte differs
      {"pri", Protocol::Http1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(classify(c.bytes), c.expected);
  }
}

// Sends `pieces` one write at a time (with a short pause so that they arrive apart) to a
// real loopback connection and sniffs the server side.
Sniffed sniff_pieces(const std::vector<std::string>& pieces, bool close_after,
                     std::chrono::milliseconds timeout = 5000ms) {
  // Port 0 picks a free port. Connect and accept finish synchronously, so the pair exists before
  // the writer thread starts.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  // The writes and sleeps block, so they run on their own thread and cannot stall the io_context
  // running sniff. shutdown_send makes the server side read end-of-file after the last piece.
  std::thread writer([&] {
    for (const auto& piece : pieces) {
      asio::write(client, asio::buffer(piece));
      std::this_thread::sleep_for(5ms);
    }
    if (close_after)
      client.shutdown(tcp::socket::shutdown_send);
  });
  // Stays empty if sniff has not completed within the 20 s run. The expectation below then fails,
  // and a default Sniffed is returned.
  std::optional<Sniffed> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await sniff(server, timeout); },
      asio::detached);
  io.run_for(20s);
  writer.join();
  EXPECT_TRUE(result.has_value());
  return result.value_or(Sniffed{});
}

TEST(Sniff, KeepsEveryByteReadWhateverTheSplit) {
  const std::string preface(http2_preface);
  // The length is given explicitly because these nine bytes contain NULs, which would end a plain
  // C-string constructor early.
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  std::vector<std::string> byte_at_a_time;
  for (char c : preface)
    byte_at_a_time.emplace_back(1, c);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Protocol protocol;
    std::string bytes;
  };
  const Case cases[] = {
      {"short HTTP/1.1 request",
       {"GET / HTTP/1.1\r\n\r\n"},
       Protocol::Http1,
       "GET / HTTP/1.1\r\n\r\n"},
      {"HTTP/1.1 sharing the first bytes",
       {"PR", "I * HTTP/1.1\r\n"},
       Protocol::Http1,
       "PRI * HTTP/1.1\r\n"},
      {"split preface and frame",
       {preface.substr(0, 10), preface.substr(10) + settings},
       Protocol::Http2,
       preface + settings},
      {"byte at a time", byte_at_a_time, Protocol::Http2, preface},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sniffed = sniff_pieces(c.pieces, false);
    EXPECT_FALSE(sniffed.error) << sniffed.error.message();
    EXPECT_EQ(sniffed.protocol, c.protocol);
    // A decision may come before the last piece arrives; what was read is a prefix.
    EXPECT_TRUE(c.bytes.starts_with(sniffed.bytes)) << sniffed.bytes;
    EXPECT_FALSE(sniffed.bytes.empty());
    // sniff cannot choose HTTP/2 before the whole preface is in, so the returned bytes must hold
    // at least all of it.
    if (c.protocol == Protocol::Http2) {
      EXPECT_TRUE(sniffed.bytes.starts_with(preface));
    }
  }
}

// A peer that half-closes mid-preface yields eof, and the partial bytes are kept. A silent peer
// hits the 50 ms timeout with nothing read.
TEST(Sniff, ReportsAPeerThatClosesOrStaysSilent) {
  auto closed = sniff_pieces({"PRI * HT"}, true);
  EXPECT_EQ(closed.error, asio::error::eof);
  EXPECT_EQ(closed.bytes, "PRI * HT");

  auto silent = sniff_pieces({}, false, 50ms);
  EXPECT_EQ(silent.error, asio::error::timed_out);
  EXPECT_TRUE(silent.bytes.empty());
}

} // namespace
} // namespace ostrel::http
