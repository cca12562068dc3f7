#pragma once
// HTTP/1.x for one accepted connection, on Boost.Beast's parser.
//
// Everything runs on the socket's strand, driven by callbacks: a reader that keeps at most
// `read_ahead` bytes of the request stream buffered, or `body_read_ahead` of a Content-Length
// body (so a peer that closes is noticed while the handler is not reading), a writer that
// sends the queued response bytes, and, only while a request is in hand, a coroutine that
// runs the handler, one request at a time (pipelined requests wait in the buffer). An idle
// connection is a wait for readability: no buffer, no parser, no coroutine.
// Request bodies (fixed length or chunked) are parsed only as the handler reads them; a
// pending "Expect: 100-continue" is answered on the first read. Responses are chunked
// unless the handler sets content-length; HEAD, 204 and 304 answers carry no body.
//
// The connection is not reused after an answer whose end came before the request body had
// been read to its end (its head says "connection: close" when it had not gone out yet;
// an answer that starts before the body is read keeps the connection when the body is read
// whole by its end), an aborted or unfinished response (what was queued of it is still
// sent, then the connection closes), "connection: close", or once the drain is requested:
// a request in progress completes first; an idle connection closes at once.
// A transfer coding other than chunked gets 501.

#include "lib/http/drain.hpp"
#include "lib/http/exchange.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace ostrel::http {

struct Http1Options {
  // How long a connection may wait for the next request head (idle keep-alive included).
  std::chrono::steady_clock::duration request_head_timeout = std::chrono::seconds(60);
  // How long a body read may wait for the next bytes of the body.
  std::chrono::steady_clock::duration request_body_timeout = REQUEST_BODY_TIMEOUT;
  std::size_t header_limit = REQUEST_HEAD_LIMIT;
  std::size_t read_ahead = 64 * 1024;
  // A Content-Length body is read ahead up to this much: larger pieces cost less per byte
  // on their way, and every upload in flight holds about this much.
  std::size_t body_read_ahead = 128 * 1024;
  // A writer waits while more than this many response bytes are queued.
  std::size_t output_high_water = 64 * 1024;
};

// The `error` text of a body read whose client closed the connection before the end, and
// of one whose framing is malformed.
inline constexpr std::string_view BODY_TRUNCATED_ERROR =
    "connection closed before the end of the body";
inline constexpr std::string_view BODY_MALFORMED_ERROR = "malformed request body";

// Starts serving on the socket's executor and returns at once. `ended` runs there once the
// connection has closed and its request, if any, has ended. The returned function, called
// on that executor, closes the connection at once and cancels its request (terminal).
std::function<void()> start_http1(boost::asio::ip::tcp::socket socket, std::string already_read,
                                  std::shared_ptr<const Handler> handler,
                                  std::shared_ptr<DrainSignal> drain, Http1Options options,
                                  std::function<void()> ended);

} // namespace ostrel::http
