#pragma once
// One HTTP request and its response, the same for HTTP/1.1 and HTTP/2. A handler reads the
// request body as a stream and writes the response as a stream; neither body is ever held
// whole. Every object here belongs to the connection's strand: call it only from the
// handler's coroutine (which runs on that strand).

#include "lib/http/header.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::http {

enum class Version : std::uint8_t { Http11, Http2 };

// Bounds both protocols share. A request head above REQUEST_HEAD_LIMIT (HTTP/1.1: its bytes;
// HTTP/2: name + value + 32 for each field) gets 431. A body read that waits longer than
// REQUEST_BODY_TIMEOUT for the client's next bytes fails with BODY_TIMEOUT_ERROR (unless
// its body allows silence).
inline constexpr std::size_t REQUEST_HEAD_LIMIT = 32 * 1024;
inline constexpr std::chrono::seconds REQUEST_BODY_TIMEOUT{60};
inline constexpr std::string_view BODY_TIMEOUT_ERROR = "request body stalled";

// Header names are lower case; every value is kept, in arrival order (`Headers`).

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

// A Content-Length value as both protocols frame a body by it: one or more decimal digits
// (leading zeros allowed) that fit in 64 bits; nothing else, no sign and no blank.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// One read of a request body.
struct BodyChunk {
  enum class Kind : std::uint8_t {
    Data,  // `bytes` holds the next piece (never empty)
    End,   // the body ended cleanly
    Error, // the body failed: client gone, stream reset, malformed framing; `error` says which
  };
  Kind kind = Kind::End;
  std::string bytes;
  std::string error;
};

// Takes a body's bytes as they arrive, for a reader that cuts them into messages itself and
// so lands them where they are kept with a single copy. `accept` takes what it can of `bytes`
// and says how many; it must not wait or call back into the body.
class BodySink {
public:
  virtual std::size_t accept(std::string_view bytes) = 0;

protected:
  ~BodySink() = default;
};

class RequestBody {
public:
  virtual ~RequestBody() = default;
  // At most `max_bytes` bytes per Data chunk. Flow control releases only what has been
  // read, so a handler that stops reading stops the peer. HTTP/1.1 answers a pending
  // "Expect: 100-continue" on the first call. Cancellation-safe: a cancelled read loses
  // no bytes.
  virtual boost::asio::awaitable<BodyChunk> read(std::size_t max_bytes) = 0;
  // What `read` would return at once, without waiting; nothing when it would wait (or
  // has something to send first, like the 100 Continue).
  virtual std::optional<BodyChunk> try_read(std::size_t /*max_bytes*/) { return std::nullopt; }
  // A body that can call back takes `hook` and returns true: it runs on the connection's
  // executor, never inside the protocol library, each time try_read may return something
  // new (bytes, the end, a failure), until it is replaced or the body goes; an empty hook
  // removes it. Bodies that cannot return false.
  virtual bool on_readable(std::function<void()> /*hook*/) { return false; }
  // A body that can hand its bytes over on arrival takes `sink` (null: none any more) and
  // returns true; called on the connection's executor. What the sink takes counts as read;
  // what it leaves, and all that arrives while earlier bytes wait, is kept for try_read.
  virtual bool sink_to(BodySink* /*sink*/) { return false; }
  // Offers the sink what the body keeps (bytes it left before), as try_read would give it;
  // true when the sink took any.
  virtual bool feed_sink() { return false; }
  // For a long-lived stream whose peer may rightly stay silent (a gRPC stream): its reads
  // wait without the REQUEST_BODY_TIMEOUT bound.
  void allow_silence() { silence_allowed_ = true; }
  bool silence_allowed() const { return silence_allowed_; }

private:
  bool silence_allowed_ = false;
};

struct Request {
  Version version = Version::Http11;
  std::string method;
  std::string path;  // the target's path, without the query
  std::string query; // without the "?"; empty when absent
  Headers headers;   // HTTP/2: regular headers only (no pseudo-headers)
  // HTTP/1.1: the Content-Length cannot frame the body (not a plain decimal, values that
  // differ, or beside chunked coding). The body reads as an error; the connection closes
  // after the answer.
  bool unusable_length = false;
  std::unique_ptr<RequestBody> body; // never null; an empty body reads End at once
};

class Response {
public:
  virtual ~Response() = default;
  // Sends the status line / HEADERS. With `end_stream` the response has no body at all
  // (HTTP/2: END_STREAM on the HEADERS frame, as a trailers-only gRPC answer needs).
  // Returns false when the peer is gone.
  virtual boost::asio::awaitable<bool> write_head(unsigned status, Headers headers,
                                                  bool end_stream = false) = 0;
  // The same for a head that a body follows, when it needs no wait: what write_head would
  // return, or nothing (with `headers` untouched) when the caller must use write_head.
  virtual std::optional<bool> write_head_now(unsigned /*status*/, Headers& /*headers*/) {
    return std::nullopt;
  }
  // Sends one body piece, waiting while the peer's flow-control window (HTTP/2) or the
  // socket (HTTP/1.1) is full. False when the peer is gone.
  virtual boost::asio::awaitable<bool> write_body(std::string bytes) = 0;
  // The same when it needs no wait: what write_body would return, or nothing (with `bytes`
  // untouched) when the caller must use write_body. For a caller without a coroutine.
  virtual std::optional<bool> write_body_now(std::string& /*bytes*/) { return std::nullopt; }
  // Ends the body; HTTP/2 sends `trailers` when not empty (HTTP/1.1 drops them).
  virtual boost::asio::awaitable<bool> finish(Headers trailers = {}) = 0;
  // The same without trailers when it needs no wait: what finish would return, or nothing
  // when the caller must still use finish (which then waits for what is left).
  virtual std::optional<bool> finish_now() { return std::nullopt; }
  // Ends the response without a clean end of body: HTTP/1.1 closes the connection,
  // HTTP/2 resets the stream.
  virtual void abort() = 0;
  // Completes when the peer has gone away (connection closed or stream reset), also while
  // the handler is not reading the body: how a queued request notices its client left.
  // Made to lose races: a cancelled wait returns without throwing.
  virtual boost::asio::awaitable<void> wait_peer_gone() = 0;
  virtual bool peer_gone() const = 0;
  // True once the server's drain has reached its bound: the handler must end the exchange
  // now, with its answer if none has started, else by abort(). The peer-gone wait and hook
  // fire then too, while peer_gone() stays false.
  virtual bool drain_expired() const { return false; }
  // Calls `hook` once, on the connection's strand, when the peer is seen gone after this
  // call (check peer_gone() first): lets a handler end its own single wait instead of
  // racing every wait against wait_peer_gone(). One hook at a time; an empty one removes
  // it. The hook must not wait or resume anything inline.
  virtual void on_peer_gone(std::function<void()> hook) = 0;
  // From now on what is written goes out at flush(), finish() or the response's end, not
  // once the caller's turn ends: for a caller that flushes before each wait of its own, so
  // that an answer whose pieces are all here goes out without a scheduler turn more.
  virtual void hold_output() {}
  virtual void flush() {}
  // Lets the response outlive its handler: the exchange stays open while a returned handle
  // lives, and is then ended as when a handler returns. For a long-lived stream that is
  // driven by callbacks between its bursts of work. Null where the protocol cannot (the
  // handler then keeps the exchange until it returns). On the connection's strand.
  virtual std::shared_ptr<Response> keep() { return nullptr; }
};

// A handler owns nothing of the connection; it returns when its response is finished or
// aborted. A handler that returns without finishing gets its response aborted.
using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

} // namespace ostrel::http
