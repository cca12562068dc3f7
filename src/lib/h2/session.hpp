#pragma once
// A thin bridge over one nghttp2 session, for either end of a connection. It owns no
// socket: bytes read are fed to `receive`, bytes to write are taken with `send`. The
// callbacks of nghttp2 only record; what they learn reaches the owner through `Events`,
// and every nghttp2 call of the owner happens outside those callbacks. Not thread-safe:
// the owner calls it from one strand.
//
// Flow control is the owner's: automatic WINDOW_UPDATE is off. Received bytes release the
// connection window as they arrive; the owner releases a stream's window with `consume`
// as its reader takes the bytes, so a slow stream never stalls the others.
//
// Outbound bodies go through a per-stream buffer that nghttp2 pulls from only as the
// peer's windows allow (a data provider submitted when bytes arrive, which lets go with the
// last of them, so an idle stream holds none; deferred only if nghttp2 asks early). DATA frames
// are not copied into nghttp2's frame buffer: `send` lists their headers and views of the
// body pieces, which the session keeps until the owner reports the write done (`sent`).

#include "lib/http/exchange.hpp"
#include "lib/spare_blocks.hpp"

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <memory>
#include <nghttp2/nghttp2.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::h2 {

using http::Header;
using http::Headers;

// What the session learnt while receiving. Implementations must not throw and must not
// call back into the session; they record and wake.
class Events {
public:
  virtual ~Events() = default;
  // A complete header block (pseudo-headers included, in arrival order). `end_stream`:
  // the block carried END_STREAM (a body-less request, or trailers).
  virtual void on_headers(std::int32_t stream_id, Headers headers, bool end_stream) = 0;
  // A header block past `Settings::max_header_list_size`: its fields were not kept.
  virtual void on_oversized_headers(std::int32_t stream_id, bool end_stream) {
    on_headers(stream_id, {}, end_stream);
  }
  virtual void on_data(std::int32_t stream_id, std::string_view bytes) = 0;
  // END_STREAM on a DATA frame.
  virtual void on_remote_end(std::int32_t stream_id) = 0;
  // The stream is closed; `error_code` is the HTTP/2 error (0 for a clean close).
  virtual void on_stream_close(std::int32_t stream_id, std::uint32_t error_code) = 0;
  // nghttp2 took bytes from the stream's outbound buffer.
  virtual void on_output_taken(std::int32_t stream_id) = 0;
  virtual void on_ping_ack() {}
  virtual void on_goaway(std::uint32_t /*error_code*/) {}
};

enum class Role : std::uint8_t { Server, Client };

struct Settings {
  std::uint32_t max_concurrent_streams = 1024;
  std::uint32_t stream_window = 1u << 20;
  std::uint32_t connection_window = 8u << 20;
  // Advertised, and counted as decoded (name + value + 32 per field); 0: no bound. A block
  // past it reaches `on_oversized_headers`; one four times past it resets its stream.
  std::uint32_t max_header_list_size = 0;
  // Announced: received DATA frames cost a callback each, whatever their size.
  std::uint32_t max_frame_size = 1u << 20;
};

// One write's worth of frames, in order, for a gather write. What nghttp2 serialised itself
// (HEADERS, SETTINGS, WINDOW_UPDATE, the 9-byte header of each DATA frame) and small body
// chunks are copied into one buffer; larger body chunks are views of the pieces the
// session keeps until `Session::sent`.
class Output {
public:
  const std::vector<boost::asio::const_buffer>& buffers() const { return buffers_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return frames_.capacity(); }
  void clear();

private:
  friend class Session;
  friend struct SessionAccess;
  void copy(const char* data, std::size_t size);
  void view(const char* data, std::size_t size);
  void seal();

  // `data` null: `offset` into `frames_`, which may still move while the output grows.
  struct Span {
    const char* data;
    std::size_t offset;
    std::size_t size;
  };
  std::string frames_;
  std::vector<Span> spans_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::size_t size_ = 0;
};

class Session {
public:
  Session(Role role, Events& events, const Settings& settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Feeds bytes read from the peer. False on a fatal error (the connection must close).
  bool receive(std::string_view bytes);
  // Fills `out` (cleared first) with frames ready to go until it holds about `max_bytes`.
  // Its buffers stay valid until `sent`, even when streams close meanwhile. False on a
  // fatal error.
  bool send(Output& out, std::size_t max_bytes);
  // The write of what `send` gave has completed (or failed): the body pieces it referred
  // to are freed. The owner has at most one output in flight.
  void sent();
  // The session has nothing more to do: both false means the connection can close.
  bool want_read() const;
  bool want_write() const;

  // Server: answers `stream_id` with `status` and `headers` (no pseudo-headers). Without
  // `end_stream` a body (and trailers) follow through `write_data` / `end_data`. False when
  // the stream is gone.
  bool submit_response(std::int32_t stream_id, unsigned status, const Headers& headers,
                       bool end_stream);
  // Client: opens a stream; returns its id, or a negative nghttp2 error.
  std::int32_t submit_request(const Headers& headers, bool end_stream);

  // Appends body bytes to the stream's outbound buffer.
  bool write_data(std::int32_t stream_id, std::string_view bytes);
  // The same, taking the caller's buffer instead of a copy.
  bool write_owned(std::int32_t stream_id, std::string bytes);
  // Ends the body; non-empty `trailers` follow it in a HEADERS frame with END_STREAM.
  bool end_data(std::int32_t stream_id, Headers trailers);
  // Bytes written but not yet taken by nghttp2 (0 for an unknown stream).
  std::size_t pending_output(std::int32_t stream_id) const;
  // The end of the body (and its trailers) has been handed on, or the stream is gone.
  bool output_finished(std::int32_t stream_id) const;
  // The frame that ends the stream on this side has gone out, or the stream is gone.
  bool local_closed(std::int32_t stream_id) const;

  // Releases `bytes` of the stream's receive window (the reader has taken them).
  void consume(std::int32_t stream_id, std::size_t bytes);
  void reset(std::int32_t stream_id, std::uint32_t error_code);
  bool stream_open(std::int32_t stream_id) const;

  void ping();
  // Graceful stop: GOAWAY naming the last stream taken; those streams run to their end.
  void goaway();
  // Immediate stop with an error.
  void terminate(std::uint32_t error_code);

private:
  // Written pieces are kept as they came and handed on one by one as nghttp2 takes them, so
  // a stream holds what is pending and nothing of its peak.
  struct Outbound {
    // Its own room comes and goes with the stream: from the thread's spare blocks.
    std::vector<std::string, lib::SpareAllocator<std::string>> pieces;
    std::size_t head = 0;    // first piece not wholly taken
    std::size_t offset = 0;  // bytes of pieces[head] already taken
    std::size_t pending = 0; // bytes written and not yet taken
    bool eof = false;
    bool finished = false; // the provider returned EOF
    bool attached = false; // nghttp2 holds a data provider for the stream
    bool deferred = false;
    Headers trailers;
  };
  struct Deleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
  };

  // A header block being received: the fields kept and their size so far.
  struct Incoming {
    Headers headers;
    std::size_t size = 0;
    bool oversized = false;
  };

  friend struct SessionAccess;
  Outbound* outbound(std::int32_t stream_id);
  const Outbound* outbound(std::int32_t stream_id) const;
  nghttp2_data_provider provider();
  // Gives nghttp2 the stream's provider, or wakes the one it holds.
  void attach(std::int32_t stream_id, Outbound& out);
  void submit_due_trailers();
  void submit_due_data();
  // Moves `length` bytes of the stream's pieces into the output being filled.
  void take(Outbound& out, std::size_t length);
  void drop(Outbound& out);

  Events& events_;
  std::unique_ptr<nghttp2_session, Deleter> session_;
  // A stream's entries come from the thread's spare blocks and go back with the stream.
  template <class T>
  using StreamMap =
      std::unordered_map<std::int32_t, T, std::hash<std::int32_t>, std::equal_to<std::int32_t>,
                         lib::SpareAllocator<std::pair<const std::int32_t, T>>>;
  StreamMap<Incoming> incoming_;
  std::size_t header_list_limit_ = 0;
  StreamMap<Outbound> outbound_;
  std::vector<std::int32_t> trailers_due_;
  std::vector<std::int32_t> data_due_;
  // The output `send` fills, while it runs; past it, body pieces views refer to.
  Output* filling_ = nullptr;
  std::size_t fill_limit_ = 0;
  bool paused_ = false;
  bool in_flight_ = false; // an output with views is being written
  std::vector<std::string> kept_;
  std::size_t unconsumed_connection_ = 0;
  bool failed_ = false;
};

} // namespace ostrel::h2
