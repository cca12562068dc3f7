/*
 * Runs the client end of an HTTP/2 connection over a TCP socket, optionally wrapped in TLS, by
 * moving bytes between the socket and a Session that reports back through the on_ callbacks.
 * `connect` races `establish` against a timer. `establish` resolves the host, connects and does
 * the TLS handshake, then starts the read and write loops, and starts the keep-alive loop once the
 * peer's first SETTINGS frame is whole. Per-stream state lives in streams_: callbacks queue events
 * there and wake waiters, `next_event` pops them, and `write` waits on the stream's writable
 * wakeup. `fail` is the one shutdown path: it sets dead_, closes the socket and wakes every
 * waiter, and each loop and wait checks dead_ after waking.
 */
#include "lib/h2/client_connection.hpp"

#include "lib/asio/whole_writes.hpp"
#include "lib/error.hpp"
#include "lib/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <tuple>
#include <variant>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace ostrel::h2 {
namespace {

// As large as a body piece with its framing: a piece takes one read, not four.
constexpr std::size_t kReadBuffer = 256u << 10;
// The writer's max_bytes for session_.send: filling stops once a batch reaches this size, so the
// last frame can carry it somewhat past.
constexpr std::size_t kWriteBatch = 256u << 10;
constexpr std::size_t kWriteAhead = 16u << 10; // a stream's bytes queued before a write waits
// The length, type, flags and stream id that open every frame; note_preface reads the peer's first
// header from it.
constexpr std::size_t kFrameHeader = 9;
constexpr std::uint8_t kSettingsFrame = 0x4;

std::string error_text(const boost::system::error_code& ec) {
  return ec.message();
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

} // namespace

// Completed only in this file, so other code cannot create one and cannot call the public
// constructor that make_shared needs.
struct ClientConnection::Private {};

// socket_ and the wakeups are built from executor_, which is declared first and so already holds
// the strand; session_ gets *this as its Events, so nghttp2's callbacks come back to this object.
ClientConnection::ClientConnection(Private, asio::any_io_executor strand, ClientOptions options)
    : executor_(std::move(strand)), options_(std::move(options)), socket_(executor_),
      session_(Role::Client, *this, Settings{}), write_wakeup_(executor_),
      settings_wakeup_(executor_), ping_wakeup_(executor_), keepalive_timer_(executor_) {}

ClientConnection::~ClientConnection() = default;

awaitable<std::shared_ptr<ClientConnection>> ClientConnection::connect(asio::any_io_executor strand,
                                                                       ClientEndpoint endpoint,
                                                                       ClientOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto connection = std::make_shared<ClientConnection>(Private{}, strand, options);
  if (endpoint.tls) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    // The error from loading the system roots is not checked; only a failed extra CA file throws.
    context->set_default_verify_paths(ec);
    if (!options.extra_ca_file.empty()) {
      context->load_verify_file(options.extra_ca_file, ec);
      if (ec)
        throw lib::Error("cannot load CA file: " + error_text(ec));
    }
    context->set_verify_mode(asio::ssl::verify_peer);
    connection->tls_context_ = std::move(context);
  }
  // Started before anything else, so the timeout covers resolution, connect, handshake and the
  // wait for SETTINGS together.
  asio::steady_timer timer(strand, options.connect_timeout);
  // Operator || waits for the first branch that succeeds: establish reports its failure as a
  // value so that a refused connection ends the wait at once.
  std::variant<std::string, std::tuple<boost::system::error_code>> result;
  // An exception from either branch still closes the connection, so loops already started end
  // before it propagates.
  try {
    result = co_await (connection->establish_or_error(std::move(endpoint)) ||
                       timer.async_wait(asio::as_tuple(use_awaitable)));
  } catch (...) {
    connection->close();
    throw;
  }
  // Index 1 means the timer finished first; the operator then cancels the establish branch.
  if (result.index() == 1) {
    connection->close();
    throw lib::Error("connection timed out");
  }
  // Index 0 holds establish's text: empty for success, otherwise the step's error message.
  if (const auto& failure = std::get<0>(result); !failure.empty()) {
    connection->close();
    throw lib::Error(failure);
  }
  co_return connection;
}

awaitable<std::string> ClientConnection::establish_or_error(ClientEndpoint endpoint) {
  try {
    co_await establish(std::move(endpoint));
  } catch (const lib::Error& error) {
    co_return std::string(error.what());
  } catch (const boost::system::system_error& error) {
    // Rethrown: this is how the cancellation arrives when the timer wins, not a failure to report.
    // Other exception types pass through to connect, which closes and rethrows.
    if (error.code() == asio::error::operation_aborted)
      throw;
    co_return std::string(error.what());
  }
  co_return std::string();
}

awaitable<void> ClientConnection::establish(ClientEndpoint endpoint) {
  // Not Asio's resolver: its lookup cannot be abandoned, so the connect timeout and a
  // cancellation would wait for it to its end.
  auto resolved = co_await lib::lookup_host(endpoint.host, endpoint.port);
  if (resolved.error)
    throw lib::Error("cannot resolve " + endpoint.host + ": " + error_text(resolved.error));
  // async_connect tries the resolved endpoints in turn until one accepts; only the last error is
  // reported.
  auto [connect_error, peer] =
      co_await asio::async_connect(socket_, resolved.endpoints, asio::as_tuple(use_awaitable));
  if (connect_error)
    throw lib::Error("cannot connect: " + error_text(connect_error));
  // Small frames such as PING and WINDOW_UPDATE leave without waiting for Nagle's algorithm.
  socket_.set_option(tcp::no_delay(true));
  socket_.non_blocking(true); // the writer tries its writes at once

  if (tls_context_) {
    // The TLS stream holds socket_ by reference; socket_ is declared before tls_, so it is
    // destroyed after it.
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *tls_context_);
    SSL* ssl = tls_->native_handle();
    if (!is_ip_literal(endpoint.host))
      SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
    // ALPN wire format: each protocol name prefixed by its length, here one entry of two bytes.
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl, alpn, sizeof(alpn));
    // Checks the peer certificate against the host as given, name or IP literal.
    tls_->set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
    auto [handshake_error] = co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                                            asio::as_tuple(use_awaitable));
    if (handshake_error)
      throw lib::Error("TLS handshake failed: " + error_text(handshake_error));
    const unsigned char* selected = nullptr;
    unsigned int selected_length = 0;
    SSL_get0_alpn_selected(ssl, &selected, &selected_length);
    // A server that chose no protocol (length 0) is accepted; only one that chose something other
    // than h2 is refused.
    if (selected_length != 0 &&
        std::string_view(reinterpret_cast<const char*>(selected), selected_length) != "h2")
      throw lib::Error("the server did not agree to HTTP/2");
  }

  // Each loop holds this pointer, so the connection lives until the loops end, which needs close
  // or a failure.
  auto self = shared_from_this();
  asio::co_spawn(
      executor_, [self]() { return self->read_loop(); }, asio::detached);
  asio::co_spawn(
      executor_, [self]() { return self->write_loop(); }, asio::detached);
  // Lets the writer send the client preface and the SETTINGS that the Session queued in its
  // constructor.
  kick();
  // Woken by note_preface or by fail; the condition is checked again after every wake.
  while (!settings_received_ && !dead_)
    co_await settings_wakeup_.wait();
  if (dead_)
    throw lib::Error(failure_);
  asio::co_spawn(
      executor_, [self]() { return self->keepalive_loop(); }, asio::detached);
}

awaitable<void> ClientConnection::read_loop() {
  std::vector<char> buffer(kReadBuffer);
  while (!dead_) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls_)
      std::tie(ec, n) =
          co_await tls_->async_read_some(asio::buffer(buffer), asio::as_tuple(use_awaitable));
    else
      std::tie(ec, n) =
          co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(use_awaitable));
    // A read finishing after fail ends here without feeding the session; its error, usually from
    // the closed socket, is not the reason.
    if (dead_)
      break;
    if (ec) {
      // stream_truncated is a TLS peer closing without close_notify; it reads the same as a plain
      // end of stream.
      fail(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
               ? "connection closed by peer"
               : error_text(ec));
      break;
    }
    const std::string_view bytes(buffer.data(), n);
    if (!session_.receive(bytes)) {
      fail("HTTP/2 protocol error");
      break;
    }
    // Only after the session accepted the bytes, so SETTINGS counts as received only when nghttp2
    // took it.
    note_preface(bytes);
    // Receiving can queue frames of our own (a SETTINGS ack, WINDOW_UPDATE, a PING ack).
    kick();
  }
}

void ClientConnection::note_preface(std::string_view bytes) {
  if (settings_received_)
    return;
  // Keeps at most a frame header plus 16384 bytes: with preface_ empty and 20000 bytes read, 16393
  // are kept.
  preface_.append(bytes.substr(0, kFrameHeader + (1u << 14) - preface_.size()));
  if (preface_.size() < kFrameHeader)
    return;
  const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(preface_[i]); };
  // A 24-bit big-endian length: bytes 00 00 12 give 18, so the frame is whole at 27 bytes.
  const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
  if (byte(3) != kSettingsFrame)
    return; // nghttp2 refuses such a preface itself
  if (preface_.size() >= kFrameHeader + length) {
    settings_received_ = true;
    preface_.clear();
    // Gives back the up to 16 KiB the preface held, which a long-lived connection would keep
    // otherwise.
    preface_.shrink_to_fit();
    settings_wakeup_.notify();
  }
}

awaitable<void> ClientConnection::write_loop() {
  Output out;
  std::string flat; // TLS writes one buffer per record: its frames go as one
  while (!dead_) {
    if (!session_.send(out, kWriteBatch)) {
      fail("HTTP/2 protocol error");
      break;
    }
    if (out.empty()) {
      // Nothing queued and nghttp2 wants neither to read nor to write: the session is over, as
      // after a GOAWAY exchange.
      if (!session_.want_read() && !session_.want_write()) {
        fail("connection closed by peer");
        break;
      }
      // An exception from the wait ends the loop without calling fail.
      try {
        co_await write_wakeup_.wait();
      } catch (const std::exception&) {
        break;
      }
      // Asks the session again: whatever woke the writer may have queued output.
      continue;
    }
    boost::system::error_code ec;
    if (tls_) {
      flat.clear();
      for (const auto& buffer : out.buffers())
        flat.append(static_cast<const char*>(buffer.data()), buffer.size());
      std::tie(ec, std::ignore) =
          co_await asio::async_write(*tls_, asio::buffer(flat), asio::as_tuple(use_awaitable));
    } else {
      // Tried at once: only what a full socket leaves waits, so a write costs no turn.
      const std::size_t written = asio::write(socket_, out.buffers(), lib::WholeWrites{}, ec);
      // The socket is non-blocking, so a full send buffer shows up as would_block with `written`
      // counting what went.
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        std::vector<asio::const_buffer> rest;
        // Example: buffers of 100, 300 and 50 bytes with 250 written: the first is skipped (skip
        // becomes 150), the second resumes 150 bytes in, the third goes whole.
        std::size_t skip = written;
        for (const auto& buffer : out.buffers()) {
          if (skip >= buffer.size()) {
            skip -= buffer.size();
            continue;
          }
          rest.push_back(buffer + skip);
          skip = 0;
        }
        std::tie(ec, std::ignore) = co_await asio::async_write(socket_, rest, lib::WholeWrites{},
                                                               asio::as_tuple(use_awaitable));
      }
    }
    // Releases the pieces the output's views pointed into; called before the error check so they
    // are let go also after a failed write.
    session_.sent();
    if (ec) {
      fail(error_text(ec));
      break;
    }
  }
}

awaitable<void> ClientConnection::keepalive_loop() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  while (!dead_) {
    keepalive_timer_.expires_after(options_.keepalive_interval);
    // The wait's result is ignored: fail cancels the timer, and the dead_ check after it ends the
    // loop.
    co_await keepalive_timer_.async_wait(asio::as_tuple(use_awaitable));
    if (dead_)
      break;
    // Counting acks rather than a flag: any ack after this point answers the ping.
    const std::uint64_t before = ping_acks_;
    session_.ping();
    kick();
    keepalive_timer_.expires_after(options_.keepalive_timeout);
    // ping_wakeup_ also fires on fail, and a wait can end with the ack already counted, so each
    // wake checks both again.
    while (ping_acks_ == before && !dead_) {
      auto woken = co_await (ping_wakeup_.wait() ||
                             keepalive_timer_.async_wait(asio::as_tuple(use_awaitable)));
      // The deadline passed with no new ack; an ack arriving in the same turn still counts.
      if (woken.index() == 1 && ping_acks_ == before) {
        fail("keep-alive ping was not answered");
        break;
      }
    }
  }
}

void ClientConnection::fail(std::string reason) {
  // Idempotent: the first reason is the one kept in failure_.
  if (dead_)
    return;
  dead_ = true;
  failure_ = std::move(reason);
  boost::system::error_code ignored;
  // Closing the socket makes pending reads and writes finish with an error, which each loop then
  // sees next to dead_.
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  keepalive_timer_.cancel();
  // Streams not closed yet get a Closed event with error 0 and connection_lost set; those already
  // closed keep their own.
  for (auto& [id, stream] : streams_) {
    stream->close(0, true);
    stream->wake();
  }
  // Every waiter is woken so that it sees dead_ and returns.
  settings_wakeup_.notify();
  ping_wakeup_.notify();
  write_wakeup_.notify();
}

void ClientConnection::close() {
  fail("connection closed");
}

ClientConnection::Stream* ClientConnection::find(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::int32_t ClientConnection::open_stream(const Headers& headers) {
  if (dead_)
    return -1;
  // nghttp2 returns the new stream id or a negative error; 0 is mapped to -1 so every failure
  // reads as negative.
  const std::int32_t id = session_.submit_request(headers, false);
  if (id <= 0)
    return id == 0 ? -1 : id;
  // Entered before the kick, so callbacks for the stream find it.
  streams_.emplace(id, std::make_unique<Stream>(executor_));
  kick();
  return id;
}

awaitable<bool> ClientConnection::write(std::int32_t stream_id, std::string bytes) {
  // Keeps the connection alive across the suspensions below, even if the caller drops its pointer
  // meanwhile.
  auto self = shared_from_this();
  Stream* stream = find(stream_id);
  if (stream == nullptr || stream->closed || dead_)
    co_return false;
  const std::size_t size = bytes.size();
  if (!session_.write_owned(stream_id, std::move(bytes)))
    co_return false;
  kick();
  // Small writes do not wait for the writer's turn: what a coroutine writes in one go (an
  // answer's head, body and end) leaves in one write, and the bound still holds back a
  // writer that outruns the peer. A large one waits until all is taken, so that the next
  // message starts a DATA frame of its own.
  const std::size_t ahead = size > kWriteAhead ? 0 : kWriteAhead;
  while (session_.pending_output(stream_id) > ahead) {
    // Looked up again after each wake: next_event may have erased the entry while this coroutine
    // was suspended.
    stream = find(stream_id);
    if (stream == nullptr || stream->closed || dead_)
      co_return false;
    co_await stream->writable.wait();
  }
  stream = find(stream_id);
  co_return stream != nullptr && !stream->closed && !dead_;
}

void ClientConnection::end_stream(std::int32_t stream_id) {
  // Ends the body with no trailers; the session returns false for a stream without a body or one
  // already ended, and then nothing needs sending.
  if (session_.end_data(stream_id, {}))
    kick();
}

void ClientConnection::reset_stream(std::int32_t stream_id) {
  // A stream nghttp2 no longer knows needs no reset.
  if (dead_ || !session_.stream_open(stream_id))
    return;
  session_.reset(stream_id, NGHTTP2_CANCEL);
  kick();
}

awaitable<StreamEvent> ClientConnection::next_event(std::int32_t stream_id) {
  auto self = shared_from_this();
  for (;;) {
    Stream* stream = find(stream_id);
    if (stream == nullptr)
      co_return StreamEvent{};
    if (!stream->events.empty()) {
      StreamEvent event = std::move(stream->events.front());
      stream->events.pop_front();
      // Data is consumed only as the owner takes it, so the peer's window reopens at the owner's
      // pace; after fail the session is not touched.
      if (event.kind == StreamEvent::Kind::Data && !dead_) {
        session_.consume(stream_id, event.data.size());
        kick();
      } else if (event.kind == StreamEvent::Kind::Closed) {
        // Erased with its last event: later calls find no stream and return a default StreamEvent,
        // whose kind is Closed.
        streams_.erase(stream_id);
      }
      co_return event;
    }
    co_await stream->readable.wait();
  }
}

void ClientConnection::on_headers(std::int32_t stream_id, Headers headers, bool end_stream) {
  // Events for streams no longer in streams_ are dropped.
  if (Stream* stream = find(stream_id)) {
    StreamEvent event;
    event.kind = StreamEvent::Kind::HeaderBlock;
    event.headers = std::move(headers);
    event.end_stream = end_stream;
    stream->events.push_back(std::move(event));
    stream->readable.notify();
  }
}

void ClientConnection::on_data(std::int32_t stream_id, std::string_view bytes) {
  if (Stream* stream = find(stream_id)) {
    StreamEvent event;
    event.kind = StreamEvent::Kind::Data;
    // Copied: the view is only known to last for this callback.
    event.data.assign(bytes);
    stream->events.push_back(std::move(event));
    stream->readable.notify();
  }
}

void ClientConnection::on_remote_end(std::int32_t stream_id) {
  if (Stream* stream = find(stream_id)) {
    StreamEvent event;
    event.kind = StreamEvent::Kind::End;
    stream->events.push_back(std::move(event));
    stream->readable.notify();
  }
}

void ClientConnection::on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {
  // close returns false when fail already queued this stream's Closed event, and then no second
  // one is woken for.
  if (Stream* stream = find(stream_id); stream != nullptr && stream->close(error_code, false))
    stream->wake();
}

void ClientConnection::on_output_taken(std::int32_t stream_id) {
  // Lets a write waiting on its bound check the stream's pending bytes again.
  if (Stream* stream = find(stream_id))
    stream->writable.notify();
}

void ClientConnection::on_ping_ack() {
  // A counter rather than a flag, so keepalive_loop can tell an ack that came after its ping.
  ++ping_acks_;
  ping_wakeup_.notify();
}

void ClientConnection::on_goaway(std::uint32_t /*error_code*/) {
  // Streams already begun run on; nghttp2 refuses new ones by itself.
}

} // namespace ostrel::h2
