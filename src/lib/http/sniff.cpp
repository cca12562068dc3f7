/*
 * classify compares the bytes received so far against the HTTP/2 preface, and sniff reads chunks
 * into one buffer until classify decides, a single deadline expires or a read fails.
 */
#include "lib/http/sniff.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace ostrel::http {

std::optional<Protocol> classify(std::string_view bytes) {
  // Only as many bytes as both sides have are compared. "GET /" differs at its first byte and
  // gives Http1; "PRI * HT" is a prefix and gives nullopt; no bytes at all compare equal and also
  // give nullopt.
  const auto n = std::min(bytes.size(), http2_preface.size());
  if (bytes.substr(0, n) != http2_preface.substr(0, n))
    return Protocol::Http1;
  if (n == http2_preface.size())
    return Protocol::Http2;
  return std::nullopt;
}

asio::awaitable<Sniffed> sniff(asio::ip::tcp::socket& socket,
                               std::chrono::steady_clock::duration timeout) {
  Sniffed result;
  // One deadline covers all the reads together, so a peer that trickles bytes cannot extend it.
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  std::array<char, 4096> chunk{};
  for (;;) {
    // Checked before the first read as well, but an empty buffer gives nullopt, so at least one
    // read always happens.
    if (auto protocol = classify(result.bytes)) {
      result.protocol = *protocol;
      co_return result;
    }
    auto outcome = co_await (
        socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
        deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      result.error = asio::error::timed_out;
      co_return result;
    }
    auto [read_error, n] = std::get<0>(outcome);
    // Bytes are kept before the error is looked at, so a read that delivered data along with an
    // error still adds its data. Only a read that delivered nothing ends the sniff with that
    // error.
    result.bytes.append(chunk.data(), n);
    if (read_error && n == 0) {
      result.error = read_error;
      co_return result;
    }
  }
}

} // namespace ostrel::http
