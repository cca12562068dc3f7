#pragma once
// A loopback port that was free a moment ago. Only for a server that must listen where a
// URL given beforehand says (the node's server URL); anything that can bind port 0 and
// report the port it got does that instead.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace ostrel::test {

inline std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

} // namespace ostrel::test
