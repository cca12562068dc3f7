#pragma once
// A completion condition for composed writes (asio::write, asio::async_write) that lets each
// system call carry all that is left. Asio's own (transfer_all and the others) cap each call
// at 64 KiB, so a 256 KiB body piece would take four calls, each one more wait for room
// when the socket is full.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>

namespace ostrel::lib {

struct WholeWrites {
  std::size_t operator()(const boost::system::error_code& error, std::size_t /*written*/) const {
    return error ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

} // namespace ostrel::lib
