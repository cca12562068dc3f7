#include "lib/http/h2_server.hpp"

#include "lib/ascii.hpp"
#include "lib/asio/runs_here.hpp"
#include "lib/asio/whole_writes.hpp"
#include "lib/h2/piece_buffers.hpp"
#include "lib/h2/session.hpp"
#include "lib/h2/wakeup.hpp"
#include "lib/http/inbound_pieces.hpp"
#include "lib/log.hpp"
#include "lib/spare_blocks.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace ostrel::http {
namespace {

constexpr std::string_view kTarget = "ostrel::router::http";
constexpr std::size_t kReadBuffer = 256u << 10;
// New streams whose handlers start in one turn.
constexpr std::size_t kStartsPerTurn = 64;
constexpr std::size_t kWriteBatch = 256u << 10;
// Buffers that grew past this are released once drained.
constexpr std::size_t kKeptCapacity = 16u << 10;
// How long a finished response waits for the peer to end its unread request before the
// stream is reset. gRPC clients take an immediate reset after the status as a failure.
constexpr std::chrono::seconds kUnreadRequestGrace{1};

// Writes without waiting until all is written or the (non-blocking) socket is full;
// returns the bytes written. A full socket is no error.
std::size_t write_at_once(tcp::socket& socket, const std::vector<asio::const_buffer>& buffers,
                          boost::system::error_code& ec) {
  std::size_t written = 0;
  std::size_t first = 0;
  std::size_t offset = 0; // into buffers[first]
  while (first < buffers.size()) {
    std::array<asio::const_buffer, 64> batch;
    std::size_t count = 0;
    for (std::size_t i = first; i < buffers.size() && count < batch.size(); ++i)
      batch[count++] = i == first ? buffers[i] + offset : buffers[i];
    const std::size_t n =
        socket.write_some(std::span<const asio::const_buffer>(batch.data(), count), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      break;
    }
    if (ec)
      break;
    written += n;
    std::size_t left = n + offset;
    while (first < buffers.size() && left >= buffers[first].size()) {
      left -= buffers[first].size();
      ++first;
    }
    offset = left;
    if (n == 0)
      break;
  }
  return written;
}

// What is left of `buffers` after the first `skip` bytes.
std::vector<asio::const_buffer> buffers_after(const std::vector<asio::const_buffer>& buffers,
                                              std::size_t skip) {
  std::vector<asio::const_buffer> rest;
  for (const auto& buffer : buffers) {
    if (skip >= buffer.size()) {
      skip -= buffer.size();
      continue;
    }
    rest.push_back(buffer + skip);
    skip = 0;
  }
  return rest;
}

// A read buffer lent by the thread: one per thread rather than one per connection. Taken
// out while in use, so a nested reader on the same thread gets a buffer of its own.
class ReadBuffer {
public:
  ReadBuffer() : bytes_(std::move(spare())) {
    if (bytes_.size() != kReadBuffer)
      bytes_.resize(kReadBuffer);
  }
  ~ReadBuffer() { spare() = std::move(bytes_); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  std::vector<char>& bytes() { return bytes_; }

private:
  static std::vector<char>& spare() {
    thread_local std::vector<char> kept;
    return kept;
  }
  std::vector<char> bytes_;
};

bool is_connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

// A handler's fields as they may go out: names lower-cased, pseudo-headers and
// connection-specific ones dropped; in place, so the list is not built twice.
void keep_sendable_fields(Headers& fields) {
  std::erase_if(fields, [](Header& field) {
    lib::lower_in_place(field.name);
    return field.name.empty() || field.name.front() == ':' || is_connection_specific(field.name);
  });
}

struct Stream {
  // What waits on a stream, made on its first wait: a stream that only ever calls back
  // (a data slot, for hours) has none.
  struct Waits {
    explicit Waits(const asio::any_io_executor& executor)
        : readable(executor), gone(executor), body_timer(executor) {}
    h2::Wakeup readable;
    h2::Wakeup gone;
    // The deadline of a body read's wait; the timer is re-armed only when it fires early.
    asio::steady_timer body_timer;
    asio::steady_timer::time_point body_deadline{};
  };

  explicit Stream(std::int32_t stream_id) : id(stream_id) {}

  // `executor`: the connection's, which outlives every stream that can wait.
  Waits& waits(const asio::any_io_executor& executor) {
    if (!waits_)
      waits_ = std::make_unique<Waits>(executor);
    return *waits_;
  }
  void notify_readable() {
    if (waits_)
      waits_->readable.notify();
  }
  // Made on the first wait for output to be taken or for the end to be written: a stream
  // whose end went out at once (a data slot's, for hours, has none yet) holds none.
  h2::Wakeup& writable(const asio::any_io_executor& executor) {
    if (!writable_)
      writable_ = lib::make_spare_unique<h2::Wakeup>(executor);
    return *writable_;
  }
  void notify_writable() {
    if (writable_)
      writable_->notify();
  }
  void notify_gone() {
    if (waits_)
      waits_->gone.notify();
  }

  void wake_all() {
    notify_readable();
    notify_writable();
    notify_gone();
    if (auto hook = std::exchange(gone_hook, {}))
      hook();
  }

  // Flags first, in bits: an idle data slot keeps its stream for hours.
  std::int32_t id;
  std::uint32_t close_error = 0;
  std::uint32_t readable_hook_generation = 0; // counts its replacements
  bool remote_ended : 1 = false;
  bool discarding : 1 = false; // the handler is done: what still arrives is dropped
  bool closed : 1 = false;
  bool handling : 1 = false; // the handler has not returned yet
  // The response's progress, shared by the handler's response and a kept copy.
  bool response_head_sent : 1 = false;
  bool response_no_body : 1 = false;
  bool response_ended : 1 = false;
  bool readable_hook_due : 1 = false;
  bool body_timer_armed : 1 = false;
  bool waiting_body : 1 = false;
  bool body_stalled : 1 = false;
  InboundPieces inbound;
  std::unique_ptr<Waits> waits_;
  lib::SpareUnique<h2::Wakeup> writable_;
  std::function<void()> gone_hook;     // Response::on_peer_gone
  std::function<void()> readable_hook; // RequestBody::on_readable
  BodySink* sink = nullptr;            // RequestBody::sink_to
};

class Connection;

class Body final : public RequestBody {
public:
  Body(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  // One per request: its room stays with the thread for the next.
  static void* operator new(std::size_t bytes) { return lib::SpareBlocks::take(bytes); }
  static void operator delete(void* body, std::size_t bytes) {
    lib::SpareBlocks::give(body, bytes);
  }
  ~Body() override {
    stream_->readable_hook = {};
    ++stream_->readable_hook_generation;
    stream_->sink = nullptr;
  }
  awaitable<BodyChunk> read(std::size_t max_bytes) override;
  std::optional<BodyChunk> try_read(std::size_t max_bytes) override;
  bool on_readable(std::function<void()> hook) override;
  bool sink_to(BodySink* sink) override;
  bool feed_sink() override;

private:
  awaitable<BodyChunk> read_here(std::size_t max_bytes);
  std::optional<BodyChunk> take(std::size_t max_bytes);
  void taken(std::size_t n);
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Stream> stream_;
};

class StreamResponse final : public Response {
public:
  StreamResponse(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream,
                 bool head_request)
      : connection_(std::move(connection)), stream_(std::move(stream)),
        head_request_(head_request) {}
  ~StreamResponse() override;

  awaitable<bool> write_head(unsigned status, Headers headers, bool end_stream) override;
  std::optional<bool> write_head_now(unsigned status, Headers& headers) override;
  awaitable<bool> write_body(std::string bytes) override;
  std::optional<bool> write_body_now(std::string& bytes) override;
  awaitable<bool> finish(Headers trailers) override;
  std::optional<bool> finish_now() override;
  void abort() override;
  awaitable<void> wait_peer_gone() override;
  bool peer_gone() const override;
  bool drain_expired() const override;
  void on_peer_gone(std::function<void()> hook) override { stream_->gone_hook = std::move(hook); }
  void hold_output() override { held_ = true; }
  void flush() override;
  // A copy on the heap: the handler's own lives in its frame, and the two share the
  // stream's state.
  std::shared_ptr<Response> keep() override {
    auto held = std::make_shared<StreamResponse>(connection_, stream_, head_request_);
    // A kept copy kept again hands on the duty to end the exchange.
    held->settle_on_release_ = std::exchange(settle_on_release_, false);
    kept_ = held;
    return held;
  }

  bool ended() const { return stream_->response_ended; }
  std::shared_ptr<StreamResponse> kept() const { return kept_.lock(); }
  // The handler has returned: the last holder's release ends the exchange.
  void settle_on_release() { settle_on_release_ = true; }

private:
  bool submit_head(unsigned status, Headers& headers, bool end_stream);
  bool end_body(Headers& trailers);
  // What a body write answers without writing (false: refused, true: nothing to send);
  // nothing when it may write.
  std::optional<bool> before_body(const std::string& bytes) const;

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Stream> stream_;
  bool head_request_;
  std::weak_ptr<StreamResponse> kept_;
  bool settle_on_release_ = false;
  bool held_ = false; // written output waits for flush() or the end
};

class Connection final : public std::enable_shared_from_this<Connection>, public h2::Events {
public:
  Connection(tcp::socket socket, Handler handler, std::shared_ptr<DrainSignal> drain,
             const Http2Options& options)
      : socket_(std::move(socket)), executor_(socket_.get_executor()), handler_(std::move(handler)),
        drain_(std::move(drain)), options_(options),
        session_(h2::Role::Server, *this,
                 h2::Settings{options.max_concurrent_streams, options.stream_window,
                              options.connection_window, options.header_list_limit}),
        write_wakeup_(executor_), handlers_idle_(executor_) {}

  awaitable<void> run(std::string already_read);

  const asio::any_io_executor& executor() const { return executor_; }
  bool dead() const { return dead_; }
  bool expired() const { return expired_; }
  h2::Session& session() { return session_; }
  const Http2Options& options() const { return options_; }
  void watch_body(const std::shared_ptr<Stream>& stream) { arm_body_deadline(stream); }
  void kick() { write_wakeup_.notify(); }
  void write_now();
  // Wakes the stream's reader: its waiting read now, its hook once the session call that
  // brought this has returned.
  void readable(const std::shared_ptr<Stream>& stream) {
    stream->notify_readable();
    if (stream->readable_hook && !stream->readable_hook_due) {
      stream->readable_hook_due = true;
      hooks_due_.push_back(stream);
    }
  }
  void run_readable_hooks() {
    while (!hooks_due_.empty()) {
      // Both lists keep their room: a busy connection allocates nothing here.
      hooks_running_.swap(hooks_due_);
      for (auto& stream : hooks_running_) {
        stream->readable_hook_due = false;
        // The hook may replace or remove itself (its body may go while it runs): it is
        // called from a local and put back unless that happened.
        const auto generation = stream->readable_hook_generation;
        auto hook = std::move(stream->readable_hook);
        if (!hook)
          continue;
        hook();
        if (stream->readable_hook_generation == generation)
          stream->readable_hook = std::move(hook);
      }
      hooks_running_.clear();
    }
  }
  void watch_finish(const std::shared_ptr<Stream>& stream) { finishing_.push_back(stream); }
  // A kept response was released after its handler returned.
  void released(const std::shared_ptr<Stream>& stream) {
    if (dead_) {
      handled(*stream); // nothing left to wait for
      return;
    }
    asio::co_spawn(executor_, settle(stream), asio::detached);
  }
  void unwatch_finish(const std::shared_ptr<Stream>& stream) { std::erase(finishing_, stream); }

  // h2::Events
  void on_headers(std::int32_t stream_id, Headers headers, bool end_stream) override;
  void on_oversized_headers(std::int32_t stream_id, bool end_stream) override;
  void on_data(std::int32_t stream_id, std::string_view bytes) override;
  void on_remote_end(std::int32_t stream_id) override;
  void on_stream_close(std::int32_t stream_id, std::uint32_t error_code) override;
  void on_output_taken(std::int32_t stream_id) override;

private:
  bool send_batch() {
    in_session_ = true;
    const bool sent = session_.send(batch_, kWriteBatch);
    in_session_ = false;
    return sent;
  }

  struct Pending {
    std::shared_ptr<Stream> stream;
    Request request;
    bool oversized = false; // answered 431, without the handler
  };

  awaitable<void> read_loop();
  awaitable<void> write_loop();
  awaitable<void> keepalive_loop();
  awaitable<void> drain_loop();
  awaitable<void> run_stream(std::shared_ptr<Stream> stream, Request request, bool oversized);
  awaitable<void> settle(std::shared_ptr<Stream> stream);
  void handled(Stream& stream) {
    stream.handling = false;
    stream.gone_hook = {}; // it may refer to the handler's frame
    if (--handlers_ == 0)
      handlers_idle_.notify();
  }
  void arm_body_deadline(const std::shared_ptr<Stream>& stream);
  static void start_body_timer(const std::shared_ptr<Stream>& stream);
  // Starts the handlers of at most `most` new streams, in their order; the rest stay pending.
  void start_pending(std::size_t most = std::numeric_limits<std::size_t>::max());
  std::shared_ptr<Stream> find(std::int32_t stream_id) const {
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second;
  }

  tcp::socket socket_;
  asio::any_io_executor executor_;
  Handler handler_;
  std::shared_ptr<DrainSignal> drain_;
  Http2Options options_;
  h2::Session session_;
  h2::Wakeup write_wakeup_;
  // What the writer sends; a batch that write_now() could not finish is handed over to the
  // writer, with how much of it went out.
  h2::Output batch_;
  bool write_parked_ = false;
  bool in_session_ = false;
  bool handed_over_ = false;
  std::size_t handed_written_ = 0;
  boost::system::error_code handed_error_;
  h2::Wakeup handlers_idle_;
  // Its nodes come and go with each stream: from the thread's spare blocks.
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>, std::hash<std::int32_t>,
                     std::equal_to<>,
                     lib::SpareAllocator<std::pair<const std::int32_t, std::shared_ptr<Stream>>>>
      streams_;
  std::vector<Pending> pending_;
  std::vector<std::shared_ptr<Stream>> finishing_;
  std::vector<std::shared_ptr<Stream>> hooks_due_;
  std::vector<std::shared_ptr<Stream>> hooks_running_;
  std::vector<std::pair<std::int32_t, std::size_t>> to_release_;
  std::size_t handlers_ = 0;
  std::uint64_t reads_ = 0;
  bool dead_ = false;
  bool expired_ = false; // the drain's bound has passed
};

// ---- Connection ------------------------------------------------------------------------

void Connection::on_headers(std::int32_t stream_id, Headers headers, bool end_stream) {
  if (auto existing = find(stream_id)) {
    // Request trailers: nothing of the request model carries them.
    if (end_stream) {
      existing->remote_ended = true;
      readable(existing);
    }
    return;
  }
  auto stream = std::allocate_shared<Stream>(lib::SpareAllocator<Stream>(), stream_id);
  Request request;
  request.version = Version::Http2;
  // The regular headers stay in the decoded list, moved up over the pseudo-headers.
  std::size_t kept = 0;
  for (auto& header : headers) {
    if (header.name == ":method") {
      request.method = std::move(header.value);
    } else if (header.name == ":path") {
      auto q = header.value.find('?');
      if (q != std::string::npos) {
        request.query = header.value.substr(q + 1);
        header.value.resize(q);
      }
      request.path = std::move(header.value);
    } else if (!header.name.empty() && header.name.front() == ':') {
      continue;
    } else {
      if (&headers[kept] != &header)
        headers[kept] = std::move(header);
      ++kept;
    }
  }
  headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(kept), headers.end());
  request.headers = std::move(headers);
  stream->remote_ended = end_stream;
  request.body = std::make_unique<Body>(shared_from_this(), stream);
  streams_.emplace(stream_id, stream);
  pending_.push_back(Pending{std::move(stream), std::move(request)});
}

void Connection::on_oversized_headers(std::int32_t stream_id, bool end_stream) {
  if (find(stream_id)) {
    on_headers(stream_id, {}, end_stream); // trailers: dropped in any case
    return;
  }
  auto stream = std::allocate_shared<Stream>(lib::SpareAllocator<Stream>(), stream_id);
  stream->remote_ended = end_stream;
  Request request;
  request.version = Version::Http2;
  request.body = std::make_unique<Body>(shared_from_this(), stream);
  streams_.emplace(stream_id, stream);
  pending_.push_back(Pending{std::move(stream), std::move(request), true});
}

void Connection::arm_body_deadline(const std::shared_ptr<Stream>& stream) {
  const auto now = asio::steady_timer::clock_type::now();
  const auto timeout = options_.request_body_timeout;
  stream->waits(executor_).body_deadline = timeout >= asio::steady_timer::time_point::max() - now
                                               ? asio::steady_timer::time_point::max()
                                               : now + timeout;
  if (!stream->body_timer_armed)
    start_body_timer(stream);
}

// The stream's waits exist: arming its deadline made them.
void Connection::start_body_timer(const std::shared_ptr<Stream>& stream) {
  stream->body_timer_armed = true;
  auto& waits = *stream->waits_;
  waits.body_timer.expires_at(waits.body_deadline);
  waits.body_timer.async_wait([weak = std::weak_ptr<Stream>(stream)](boost::system::error_code) {
    auto held = weak.lock();
    if (!held)
      return;
    held->body_timer_armed = false;
    if (!held->waiting_body || held->closed)
      return;
    if (asio::steady_timer::clock_type::now() < held->waits_->body_deadline) {
      start_body_timer(held); // the deadline moved on since the timer was set
      return;
    }
    held->body_stalled = true;
    held->notify_readable();
  });
}

void Connection::on_data(std::int32_t stream_id, std::string_view bytes) {
  if (auto stream = find(stream_id)) {
    if (stream->discarding) {
      to_release_.emplace_back(stream_id, bytes.size());
      return;
    }
    auto& inbound = stream->inbound;
    // While nothing waits before them, the bytes go straight to the reader's sink; what it
    // takes is read, and released once the session call has returned.
    if (stream->sink != nullptr && inbound.empty()) {
      const std::size_t taken = stream->sink->accept(bytes);
      if (taken > 0)
        to_release_.emplace_back(stream_id, taken);
      bytes.remove_prefix(taken);
      if (bytes.empty()) {
        readable(stream);
        return;
      }
    }
    // No piece needs more room than the stream's window lets in.
    inbound.append(bytes, options_.stream_window);
    readable(stream);
  }
}

void Connection::on_remote_end(std::int32_t stream_id) {
  if (auto stream = find(stream_id)) {
    stream->remote_ended = true;
    readable(stream);
  }
}

void Connection::on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end())
    return;
  it->second->closed = true;
  it->second->close_error = error_code;
  it->second->wake_all();
  readable(it->second);
  streams_.erase(it);
}

void Connection::on_output_taken(std::int32_t stream_id) {
  if (auto stream = find(stream_id))
    stream->notify_writable();
}

void Connection::start_pending(std::size_t most) {
  std::vector<Pending> pending;
  if (pending_.size() <= most) {
    pending = std::move(pending_);
    pending_.clear();
  } else {
    const auto split = pending_.begin() + static_cast<std::ptrdiff_t>(most);
    pending.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(split));
    pending_.erase(pending_.begin(), split);
  }
  for (auto& item : pending) {
    ++handlers_;
    asio::co_spawn(executor_,
                   run_stream(std::move(item.stream), std::move(item.request), item.oversized),
                   asio::detached);
  }
}

awaitable<void> Connection::run_stream(std::shared_ptr<Stream> stream, Request request,
                                       bool oversized) {
  auto self = shared_from_this();
  StreamResponse response(self, stream, request.method == "HEAD");
  stream->handling = true;
  try {
    if (oversized) {
      co_await response.write_head(431, Headers{}, true);
    } else {
      co_await handler_(request, response);
    }
  } catch (const std::exception& error) {
    OSTREL_WARN(kTarget, "request handler failed", log::text("error", error.what()));
  }
  request.body.reset();
  if (auto held = response.kept()) {
    // Someone else holds the exchange now; it is settled when they let go.
    held->settle_on_release();
    co_return;
  }
  if (!response.ended())
    response.abort();
  co_await settle(std::move(stream));
}

// The handler is done with the stream: its end reaches the peer, then what the peer still
// sends is given a moment before the stream is reset.
awaitable<void> Connection::settle(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  stream->handling = false;
  stream->gone_hook = {};
  // The end of the response must reach the socket before an unread request is reset.
  watch_finish(stream);
  while (!stream->closed && !dead_ && !session_.local_closed(stream->id)) {
    try {
      co_await stream->writable(executor_).wait();
    } catch (const std::exception&) {
      break;
    }
  }
  unwatch_finish(stream);
  if (stream->body_stalled && !stream->closed && !dead_ && !stream->remote_ended) {
    session_.reset(stream->id, NGHTTP2_NO_ERROR); // a stalled client gets no grace
    kick();
  } else if (!stream->closed && !dead_ && !stream->remote_ended) {
    // Drop what the handler left unread and keep taking the rest for a moment, so that a
    // peer which stops sending on seeing the answer is not reset.
    stream->discarding = true;
    session_.consume(stream->id, stream->inbound.size());
    stream->inbound.clear();
    kick();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer grace(executor_, kUnreadRequestGrace);
    auto closed = [&]() -> awaitable<void> {
      while (!stream->closed && !dead_)
        co_await stream->waits(executor_).gone.wait();
    };
    co_await (closed() || grace.async_wait(asio::as_tuple(use_awaitable)));
    if (!stream->closed && !dead_) {
      session_.reset(stream->id, NGHTTP2_NO_ERROR);
      kick();
    }
  }
  handled(*stream);
}

awaitable<void> Connection::read_loop() {
  for (;;) {
    // Each handler that finishes at once leaves its spawn's frame until a posted completion
    // runs: a burst of new streams starts in groups, each behind the completions of the one
    // before, so a thousand slots opening at once hold a group's frames, not a thousand.
    while (!pending_.empty() && !dead_) {
      co_await asio::post(executor_, use_awaitable);
      start_pending(kStartsPerTurn);
      if (session_.want_write() || !session_.want_read())
        kick();
    }
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(use_awaitable));
    if (ec)
      co_return;
    // The session takes every byte before `receive` returns (copied, or handed to a sink),
    // so the buffer is the thread's, lent for these reads: an idle connection holds none.
    ReadBuffer buffer;
    for (;;) {
      boost::system::error_code error;
      const std::size_t n = socket_.read_some(asio::buffer(buffer.bytes()), error);
      if (error == asio::error::would_block || error == asio::error::try_again)
        break;
      if (error)
        co_return;
      ++reads_;
      in_session_ = true;
      const bool received = session_.receive(std::string_view(buffer.bytes().data(), n));
      in_session_ = false;
      if (!received)
        co_return;
      for (const auto& [id, bytes] : to_release_)
        session_.consume(id, bytes);
      to_release_.clear();
      run_readable_hooks();
      start_pending(kStartsPerTurn);
      // Handlers wake the writer for what they queue; a read only for what the session
      // answers itself (acknowledgements, window updates, resets) or for its end.
      if (session_.want_write() || !session_.want_read())
        kick();
      if (n < buffer.bytes().size())
        break; // all there was: the next wait completes at once if more came meanwhile
      if (!pending_.empty())
        break; // the rest start first, before anything more is read
    }
  }
}

awaitable<void> Connection::write_loop() {
  for (;;) {
    boost::system::error_code ec;
    std::size_t written = 0;
    if (std::exchange(handed_over_, false)) {
      written = handed_written_;
      ec = handed_error_;
    } else {
      const bool sent = send_batch();
      run_readable_hooks(); // streams that the send closed
      if (!sent)
        co_return;
      for (auto& stream : finishing_)
        stream->notify_writable();
      if (batch_.empty()) {
        if (!session_.want_read() && !session_.want_write())
          co_return;
        if (batch_.capacity() > kKeptCapacity)
          batch_ = h2::Output();
        write_parked_ = true;
        try {
          co_await write_wakeup_.wait();
        } catch (const std::exception&) {
          write_parked_ = false;
          co_return;
        }
        write_parked_ = false;
        continue;
      }
      // Gather writes, tried at once (body bytes go from the pieces the session keeps, not
      // via a copy): only what a full socket leaves waits, so a write costs no turn.
      written = write_at_once(socket_, batch_.buffers(), ec);
    }
    if (!ec && written < batch_.size()) {
      auto rest = buffers_after(batch_.buffers(), written);
      auto [failed, ignored] = co_await asio::async_write(socket_, rest, lib::WholeWrites{},
                                                          asio::as_tuple(use_awaitable));
      ec = failed;
    }
    session_.sent();
    if (ec)
      co_return;
  }
}

// The writer's work done in the caller's turn instead of one later, while the writer is
// parked and no session call is under way (nghttp2 is not called from its callbacks);
// anything else, and what a full socket leaves, goes to the writer.
void Connection::write_now() {
  if (!write_parked_ || handed_over_ || in_session_ || dead_ || !lib::runs_here(executor_)) {
    kick();
    return;
  }
  for (;;) {
    if (!send_batch()) {
      kick();
      return;
    }
    if (batch_.empty())
      break;
    boost::system::error_code ec;
    const std::size_t written = write_at_once(socket_, batch_.buffers(), ec);
    if (ec || written < batch_.size()) {
      handed_over_ = true;
      handed_written_ = written;
      handed_error_ = ec;
      kick();
      return;
    }
    session_.sent();
  }
  for (auto& stream : finishing_)
    stream->notify_writable();
  if (!hooks_due_.empty() || !session_.want_read())
    kick();
}

awaitable<void> Connection::keepalive_loop() {
  asio::steady_timer timer(executor_);
  std::uint64_t seen = reads_;
  bool ping_outstanding = false;
  for (;;) {
    if (options_.keepalive_interval.count() > 0) {
      timer.expires_after(options_.keepalive_interval);
    } else {
      timer.expires_at(asio::steady_timer::time_point::max());
    }
    auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
    if (ec)
      co_return;
    if (reads_ != seen) {
      seen = reads_;
      ping_outstanding = false;
      continue;
    }
    if (ping_outstanding) {
      OSTREL_INFO(kTarget, "closing silent HTTP/2 connection");
      co_return;
    }
    session_.ping();
    ping_outstanding = true;
    kick();
  }
}

awaitable<void> Connection::drain_loop() {
  if (drain_) {
    try {
      co_await drain_->wait();
    } catch (const std::exception&) {
      co_return;
    }
    session_.goaway();
    kick();
    try {
      using namespace asio::experimental::awaitable_operators;
      auto cut = drain_->wait_cut();
      auto bound = drain_->wait_bound();
      auto first = co_await (std::move(cut) || std::move(bound));
      if (first.index() == 0) {
        // What still runs at the cut are streams that only their peers would end.
        for (auto& [id, stream] : streams_) {
          if (stream->handling && !stream->closed)
            session_.reset(id, NGHTTP2_CANCEL);
        }
        kick();
        co_await drain_->wait_bound();
      }
      // The bound: every handler still running ends its exchange now.
      expired_ = true;
      std::vector<std::shared_ptr<Stream>> open;
      for (auto& [id, stream] : streams_) {
        if (stream->handling && !stream->closed)
          open.push_back(stream);
      }
      for (auto& stream : open) {
        stream->notify_writable();
        stream->notify_gone();
        if (auto hook = std::exchange(stream->gone_hook, {}))
          hook();
      }
    } catch (const std::exception&) {
      co_return;
    }
  }
  asio::steady_timer forever(executor_, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(use_awaitable));
}

awaitable<void> Connection::run(std::string already_read) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  socket_.non_blocking(true, ignored); // reads and writes are tried at once

  const bool received = session_.receive(already_read);
  std::string().swap(already_read);
  if (received) {
    start_pending();
    co_await (read_loop() || write_loop() || keepalive_loop() || drain_loop());
  }
  co_await asio::this_coro::reset_cancellation_state();

  dead_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) {
    stream->closed = true;
    stream->wake_all();
    readable(stream);
  }
  run_readable_hooks();
  // Requests that arrived with the last bytes still get their handler (which sees the
  // connection gone), so that nothing they own is dropped unseen.
  start_pending();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  while (handlers_ > 0) {
    try {
      co_await handlers_idle_.wait();
    } catch (const std::exception&) {
    }
  }
}

// ---- Body ------------------------------------------------------------------------------

awaitable<BodyChunk> Body::read(std::size_t max_bytes) {
  if (lib::runs_here(connection_->executor()))
    co_return co_await read_here(max_bytes);
  co_return co_await asio::co_spawn(connection_->executor(), read_here(max_bytes), use_awaitable);
}

awaitable<BodyChunk> Body::read_here(std::size_t max_bytes) {
  if (auto chunk = take(max_bytes))
    co_return std::move(*chunk);
  struct Waiting {
    Stream& stream;
    explicit Waiting(Stream& s) : stream(s) { stream.waiting_body = true; }
    ~Waiting() { stream.waiting_body = false; }
  } waiting(*stream_);
  if (!silence_allowed())
    connection_->watch_body(stream_);
  for (;;) {
    co_await stream_->waits(connection_->executor()).readable.wait();
    if (auto chunk = take(max_bytes))
      co_return std::move(*chunk);
    if (stream_->body_stalled)
      co_return BodyChunk{BodyChunk::Kind::Error, {}, std::string(BODY_TIMEOUT_ERROR)};
  }
}

bool Body::on_readable(std::function<void()> hook) {
  stream_->readable_hook = std::move(hook);
  ++stream_->readable_hook_generation;
  return true;
}

bool Body::sink_to(BodySink* sink) {
  if (!lib::runs_here(connection_->executor()))
    return false;
  stream_->sink = sink;
  return true;
}

bool Body::feed_sink() {
  auto& stream = *stream_;
  if (stream.sink == nullptr || stream.inbound.empty() || (stream.closed && !stream.remote_ended) ||
      !lib::runs_here(connection_->executor()))
    return false;
  std::size_t total = 0;
  while (!stream.inbound.empty()) {
    const std::string_view front = stream.inbound.front();
    const std::size_t n = stream.sink->accept(front);
    stream.inbound.consume(n);
    total += n;
    if (n < front.size())
      break;
  }
  if (total == 0)
    return false;
  taken(total);
  return true;
}

std::optional<BodyChunk> Body::try_read(std::size_t max_bytes) {
  if (!lib::runs_here(connection_->executor()))
    return std::nullopt;
  return take(max_bytes);
}

// The reader has the next `n` bytes: their window goes back to the peer.
void Body::taken(std::size_t n) {
  auto& stream = *stream_;
  if (!stream.closed && !connection_->dead()) {
    // Only a window update that the release makes due needs the writer: a turn of its own
    // for nothing to send costs a scheduler pass per read.
    connection_->session().consume(stream.id, n);
    if (connection_->session().want_write())
      connection_->kick();
  }
}

// What the stream holds now; nothing when the read has to wait.
std::optional<BodyChunk> Body::take(std::size_t max_bytes) {
  auto& stream = *stream_;
  const bool reset = stream.closed && !stream.remote_ended;
  if (!stream.inbound.empty() && !reset) {
    BodyChunk chunk{BodyChunk::Kind::Data, stream.inbound.take(max_bytes), {}};
    taken(chunk.bytes.size());
    return chunk;
  }
  if (stream.remote_ended)
    return BodyChunk{BodyChunk::Kind::End, {}, {}};
  if (connection_->dead())
    return BodyChunk{BodyChunk::Kind::Error, {}, std::string(CONNECTION_LOST_ERROR)};
  if (stream.closed)
    return BodyChunk{BodyChunk::Kind::Error, {}, std::string(STREAM_RESET_ERROR)};
  return std::nullopt;
}

// ---- StreamResponse --------------------------------------------------------------------

StreamResponse::~StreamResponse() {
  if (!settle_on_release_)
    return;
  if (!stream_->response_ended)
    abort();
  connection_->released(stream_);
}

bool StreamResponse::peer_gone() const {
  return stream_->closed || connection_->dead();
}

bool StreamResponse::drain_expired() const {
  return connection_->expired();
}

awaitable<bool> StreamResponse::write_head(unsigned status, Headers headers, bool end_stream) {
  co_return submit_head(status, headers, end_stream);
}

std::optional<bool> StreamResponse::write_head_now(unsigned status, Headers& headers) {
  return submit_head(status, headers, false);
}

// The whole of a head's writing: it never waits.
bool StreamResponse::submit_head(unsigned status, Headers& headers, bool end_stream) {
  if (stream_->response_head_sent || stream_->response_ended || peer_gone())
    return false;
  stream_->response_head_sent = true;
  stream_->response_no_body = head_request_ || status == 204 || status == 304;
  const bool ends = end_stream || stream_->response_no_body;
  keep_sendable_fields(headers);
  if (!connection_->session().submit_response(stream_->id, status, headers, ends))
    return false;
  stream_->response_ended = ends;
  if (!held_)
    connection_->kick();
  else if (ends)
    connection_->write_now();
  return !peer_gone();
}

awaitable<bool> StreamResponse::write_body(std::string bytes) {
  if (const auto answer = before_body(bytes))
    co_return *answer;
  auto& session = connection_->session();
  if (!session.write_owned(stream_->id, std::move(bytes)))
    co_return false;
  if (!held_)
    connection_->kick();
  else if (session.pending_output(stream_->id) > connection_->options().output_high_water)
    connection_->write_now(); // the wait below needs the writer
  while (!peer_gone() && !drain_expired() &&
         session.pending_output(stream_->id) > connection_->options().output_high_water)
    co_await stream_->writable(connection_->executor()).wait();
  co_return !peer_gone();
}

void StreamResponse::flush() {
  connection_->write_now();
}

std::optional<bool> StreamResponse::before_body(const std::string& bytes) const {
  if (!stream_->response_head_sent || peer_gone())
    return false;
  if (stream_->response_no_body || bytes.empty())
    return true;
  if (stream_->response_ended)
    return false;
  return std::nullopt;
}

std::optional<bool> StreamResponse::write_body_now(std::string& bytes) {
  if (const auto answer = before_body(bytes))
    return *answer;
  // Under the high-water mark write_body returns without a wait.
  auto& session = connection_->session();
  if (session.pending_output(stream_->id) + bytes.size() > connection_->options().output_high_water)
    return std::nullopt;
  if (!session.write_owned(stream_->id, std::move(bytes)))
    return false;
  if (!held_)
    connection_->kick();
  return !peer_gone();
}

awaitable<bool> StreamResponse::finish(Headers trailers) {
  if (!stream_->response_head_sent) {
    const bool bodyless = trailers.empty();
    const bool sent = co_await write_head(200, Headers{}, bodyless);
    if (!sent)
      co_return false;
  }
  co_return end_body(trailers);
}

std::optional<bool> StreamResponse::finish_now() {
  if (!stream_->response_head_sent)
    return std::nullopt;
  Headers no_trailers;
  return end_body(no_trailers);
}

// The end of a body whose head has gone: it never waits.
bool StreamResponse::end_body(Headers& trailers) {
  if (peer_gone())
    return false;
  if (stream_->response_ended || stream_->response_no_body) {
    stream_->response_ended = true;
    return true;
  }
  stream_->response_ended = true;
  keep_sendable_fields(trailers);
  if (!connection_->session().end_data(stream_->id, std::move(trailers)))
    return false;
  if (held_)
    connection_->write_now();
  else
    connection_->kick();
  return !peer_gone();
}

void StreamResponse::abort() {
  stream_->response_ended = true;
  if (peer_gone())
    return;
  connection_->session().reset(stream_->id, NGHTTP2_INTERNAL_ERROR);
  connection_->kick();
}

awaitable<void> StreamResponse::wait_peer_gone() {
  while (!peer_gone() && !drain_expired()) {
    auto wait = stream_->waits(connection_->executor()).gone.wait_or_cancelled();
    const bool cancelled = co_await std::move(wait);
    if (cancelled)
      break;
  }
}

} // namespace

awaitable<void> serve_http2(tcp::socket socket, std::string already_read, Handler handler,
                            std::shared_ptr<DrainSignal> drain, const Http2Options& options) {
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(handler),
                                                 std::move(drain), options);
  co_await connection->run(std::move(already_read));
}

} // namespace ostrel::http
