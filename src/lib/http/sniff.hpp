#pragma once
// Tells a cleartext HTTP/2 connection (prior knowledge) from an HTTP/1.x one by its first
// bytes, keeping every byte read so that the chosen protocol can parse it again.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::http {

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol : std::uint8_t { Http1, Http2 };

// Decides as soon as the bytes differ from the preface (HTTP/1.x) or hold all of it
// (HTTP/2); nullopt while they are a proper prefix of it (including no bytes at all).
std::optional<Protocol> classify(std::string_view bytes);

struct Sniffed {
  Protocol protocol = Protocol::Http1;
  std::string bytes; // everything read, the preface included
  // eof when the peer closed first, timed_out when no decision came in time, or the
  // socket's own error; `protocol` means nothing then
  boost::system::error_code error;
};

// Reads until `classify` decides, at most for `timeout`.
boost::asio::awaitable<Sniffed> sniff(boost::asio::ip::tcp::socket& socket,
                                      std::chrono::steady_clock::duration timeout);

} // namespace ostrel::http
