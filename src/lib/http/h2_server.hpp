#pragma once
// Cleartext HTTP/2 (prior knowledge) for one accepted connection.
//
// Every request stream runs the handler in a coroutine of its own, on the socket's
// strand, where all state of the connection lives. Request bodies are released to the
// peer only as the handler reads them (per-stream window `stream_window`; the connection
// window is released on arrival, so a stream that is not read never stalls the others).
// Response bodies are handed to nghttp2 only as the peer's windows allow; a writer waits
// while more than `output_high_water` bytes of its stream are still queued.
//
// A request whose header list is past `header_list_limit` is answered 431 without the
// handler. A body read that waits `request_body_timeout` for data fails, and once the
// handler is done the stream is reset.
//
// A reset stream or a lost connection wakes its handler: body reads return Error,
// writes return false, `wait_peer_gone` completes. A peer that sends nothing during one
// keep-alive interval gets a PING; one that stays silent for another interval is dropped.
// On drain the connection sends GOAWAY, serves the streams already begun and closes when
// they are done. Cancelling `serve_http2` (terminal) closes the connection at once; it
// still waits for the handlers to return.

#include "lib/http/drain.hpp"
#include "lib/http/exchange.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::http {

struct Http2Options {
  std::uint32_t max_concurrent_streams = 1024;
  // What one stream may have in flight toward the router: with data slots and clients
  // alike, a stream window is router memory per transfer.
  std::uint32_t stream_window = 256u << 10;
  std::uint32_t connection_window = 16u << 20;
  std::size_t output_high_water = 64u << 10;
  // Zero turns the keep-alive check off.
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(20)};
  // Advertised as SETTINGS_MAX_HEADER_LIST_SIZE; a larger request head gets 431.
  std::uint32_t header_list_limit = REQUEST_HEAD_LIMIT;
  // How long a body read may wait for the next DATA of its stream.
  std::chrono::steady_clock::duration request_body_timeout = REQUEST_BODY_TIMEOUT;
};

// The `error` text of a body read whose stream the peer reset, and of one whose
// connection is gone.
inline constexpr std::string_view STREAM_RESET_ERROR = "stream reset by peer";
inline constexpr std::string_view CONNECTION_LOST_ERROR = "connection closed";

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                         std::string already_read, Handler handler,
                                         std::shared_ptr<DrainSignal> drain,
                                         const Http2Options& options);

} // namespace ostrel::http
