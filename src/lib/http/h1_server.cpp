#include "lib/http/h1_server.hpp"

#include "lib/ascii.hpp"
#include "lib/asio/whole_writes.hpp"
#include "lib/h2/piece_buffers.hpp"
#include "lib/http/head_arena.hpp"
#include "lib/log.hpp"
#include "lib/spare_blocks.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <poll.h>
#include <span>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace ostrel::http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view log_target = "ostrel::router::http";
// How long a closing connection keeps reading (and discarding) what the client still sends,
// so that the answer is not destroyed by a reset.
constexpr auto linger_time = std::chrono::seconds(2);
// The read size of a connection that has not been sending much.
constexpr std::size_t small_read = 2048;
// While the read-ahead is full, how often a peer's close is looked for: the socket stays
// readable then, so a wait for readability would complete at once, again and again. Also
// how often a reset is looked for after a half-close.
constexpr auto paused_close_check = std::chrono::milliseconds(100);

// A wake-up on the connection's strand; a waiter re-checks its condition after each wake.
// Its timer exists only while it is waited on, or until release().
class Signal {
public:
  void wake() {
    if (waiters_ > 0)
      timer_->cancel();
  }
  void release() {
    if (waiters_ == 0)
      timer_.reset();
  }

  // Throws operation_aborted when the awaiting coroutine is cancelled.
  asio::awaitable<void> wait() {
    auto wait = wait_or_cancelled();
    const bool cancelled = co_await std::move(wait);
    if (cancelled)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

  // The same, but a cancelled wait returns true instead of throwing: for waits that are
  // meant to lose races, where an exception per lost race costs more than the work raced.
  asio::awaitable<bool> wait_or_cancelled() {
    struct Registered {
      int& count;
      explicit Registered(int& c) : count(c) { ++count; }
      ~Registered() { --count; }
    };
    if (!timer_) {
      auto executor = co_await asio::this_coro::executor;
      timer_ =
          std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    }
    {
      Registered registered(waiters_);
      co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  }

private:
  std::unique_ptr<asio::steady_timer> timer_;
  int waiters_ = 0;
};

bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header(const Header& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char))
    return false;
  // A plain scan: find_first_of looks each byte up in the set with a call of its own.
  return std::none_of(header.value.begin(), header.value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Framing is the server's: these never pass from a handler to the wire.
bool is_connection_header(std::string_view name) {
  return beast::iequals(name, "connection") || beast::iequals(name, "keep-alive") ||
         beast::iequals(name, "transfer-encoding") || beast::iequals(name, "proxy-connection") ||
         beast::iequals(name, "content-length");
}

// The handler's content-length when it gave one consistent, valid value.
std::optional<std::uint64_t> response_length(const Headers& headers, bool& invalid) {
  std::optional<std::uint64_t> length;
  invalid = false;
  for (const auto& header : headers) {
    if (!beast::iequals(header.name, "content-length"))
      continue;
    auto value = parse_content_length(header.value);
    if (!value || (length && *length != *value)) {
      invalid = true;
      return std::nullopt;
    }
    length = value;
  }
  return length;
}

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_content_length(std::string& out, std::uint64_t length) {
  out += "content-length: "sv;
  append_decimal(out, length);
  out += "\r\n"sv;
}

void split_target(std::string_view target, std::string& path, std::string& query) {
  if (!target.empty() && target.front() != '/') {
    // absolute-form ("http://host/path?q"), or "*" and authority-form, routed as they are
    if (auto url = boost::urls::parse_absolute_uri(target)) {
      path = url->encoded_path();
      if (path.empty())
        path = "/";
      query = url->encoded_query();
      return;
    }
    path = target;
    return;
  }
  auto mark = target.find('?');
  path = target.substr(0, mark);
  if (mark != std::string_view::npos)
    query = target.substr(mark + 1);
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

constexpr std::string_view BAD_REQUEST_ANSWER =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view TOO_LARGE_ANSWER = "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                              "content-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view NOT_IMPLEMENTED_ANSWER =
    "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// A request head's fields live in an arena that the parser owns (its first base, so it goes
// last).
using RequestParser = bhttp::request_parser<bhttp::buffer_body, HeadAllocator<char>>;
using RequestMessage = RequestParser::value_type;

struct HeadArenaBase {
  HeadArena arena;
};

class HeadParser : private HeadArenaBase, public RequestParser {
public:
  HeadParser()
      : RequestParser(std::piecewise_construct, std::make_tuple(),
                      std::make_tuple(HeadAllocator<char>(arena))) {}
};

// A parser's room is kept by the thread for its next head, as the arena's block is.
struct GiveParserRoom {
  void operator()(HeadParser* parser) const noexcept {
    parser->~HeadParser();
    lib::SpareBlocks::give(parser, sizeof(HeadParser));
  }
};
using HeadParserPtr = std::unique_ptr<HeadParser, GiveParserRoom>;

HeadParserPtr new_head_parser() {
  void* room = lib::SpareBlocks::take(sizeof(HeadParser));
  try {
    return HeadParserPtr(new (room) HeadParser());
  } catch (...) {
    lib::SpareBlocks::give(room, sizeof(HeadParser));
    throw;
  }
}

enum class Coding : std::uint8_t { None, Chunked, Unknown, Bad };

// What the Transfer-Encoding fields ask for: chunked alone is the one coding served; one that
// is not finally chunked leaves the length unknown.
Coding transfer_coding(const RequestMessage& message) {
  std::vector<std::string> codings;
  const auto range = message.equal_range(bhttp::field::transfer_encoding);
  for (auto field = range.first; field != range.second; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      item = item.substr(0, item.find(';'));
      constexpr std::string_view blank = " \t";
      item.remove_prefix(std::min(item.find_first_not_of(blank), item.size()));
      item.remove_suffix(item.size() - (item.find_last_not_of(blank) + 1));
      if (!item.empty())
        codings.push_back(lib::lowered(item));
    }
  }
  if (codings.empty())
    return message.count(bhttp::field::transfer_encoding) > 0 ? Coding::Bad : Coding::None;
  if (codings.back() != "chunked" || std::count(codings.begin(), codings.end(), "chunked") > 1)
    return Coding::Bad;
  return codings.size() == 1 ? Coding::Chunked : Coding::Unknown;
}

enum class BodyMode : std::uint8_t { None, Fixed, Chunked, UntilClose };

// Marks a read that the connection's deadline applies to.
struct Watching {
  bool& flag;
  explicit Watching(bool& f) : flag(f) { flag = true; }
  ~Watching() { flag = false; }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
};

// What the connection knows of the request in hand and of its response, built fresh for
// each request.
struct InHand {
  const RequestBody* body = nullptr;
  bool is_head = false;
  bool http10 = false;
  bool must_close = false; // the connection ends after this answer
  bool expect_continue = false;
  bool output_held = false; // the handler flushes: no flush at the end of its turn
  bool body_failed = false;
  std::string_view body_error; // why the body failed (static text)
  bool head_written = false;
  // The head's piece (its number among those ever queued), and where its connection field
  // goes with the bytes there now: a close decided at the answer's end is still said in a
  // head not yet written.
  bool close_said = false;
  std::uint64_t head_piece = 0;
  std::size_t connection_at = 0;
  std::size_t connection_size = 0;
  bool finished = false;
  bool aborted = false;
  BodyMode mode = BodyMode::None;
  std::uint64_t remaining = 0; // of a Content-Length answer's body
  // A Content-Length request body is taken past the parser: `body_left` bytes of it are yet
  // to be handed to the handler, `body_on_socket` of those yet to be read.
  bool fixed_body = false;
  std::uint64_t body_left = 0;
  std::uint64_t body_on_socket = 0;
};

// One queued piece of output: `bytes` (owned), after the chunk-size line of a chunk (kept in
// place, no string of its own) and before a static `tail` ("\r\n" ending a chunk, the last
// chunk). A piece of static text only (an interim or error answer) has no bytes.
struct Piece {
  std::string bytes;
  std::string_view tail;
  std::array<char, 20> line{}; // "<size in hex>\r\n"
  std::uint8_t line_size = 0;

  std::size_t size() const { return line_size + bytes.size() + tail.size(); }
};

// Given back once written: the queue's room stays with the thread for the next answer.
using Pieces = std::vector<Piece, lib::SpareAllocator<Piece>>;

// The most buffers one write takes (as many as Asio hands to one sendmsg).
constexpr std::size_t max_write_buffers = 64;

// Owned by what waits on its behalf: the readability wait, the request coroutine, an
// asynchronous write. Everything else holds it weakly.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
             std::shared_ptr<DrainSignal> drain, Http1Options options, std::function<void()> ended)
      : socket_(std::move(socket)), handler_(std::move(handler)), drain_(std::move(drain)),
        options_(options), ended_(std::move(ended)), deadline_timer_(socket_.get_executor()) {
    // Writes are tried at once (one sendmsg of everything queued); only a full socket waits.
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~Connection() {
    if (ended_)
      ended_();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start(std::string already_read);
  // Closes at once and cancels the request in hand.
  void stop() {
    close_now();
    if (busy_)
      request_cancel_.emit(asio::cancellation_type::terminal);
  }
  void close_now();

  asio::awaitable<BodyChunk> read_body(std::size_t max_bytes);
  bool body_silence_allowed() const { return ex_.body != nullptr && ex_.body->silence_allowed(); }
  std::optional<BodyChunk> try_read_body(std::size_t max_bytes);
  asio::awaitable<bool> write_head(unsigned status, Headers headers, bool end_stream);
  std::optional<bool> write_head_now(unsigned status, Headers& headers);
  bool queue_head(unsigned status, const Headers& headers, bool end_stream);
  asio::awaitable<bool> write_body(std::string bytes);
  asio::awaitable<bool> finish();
  std::optional<bool> finish_now();
  std::optional<bool> write_body_now(std::string& bytes);
  bool queue_body(std::string& bytes);
  // Stops the response; what is queued of it still goes out before the connection closes,
  // so that a client does not take an answer under way for one never given.
  void abort() {
    if (closed_)
      return;
    ex_.aborted = true;
    ex_.must_close = true;
  }
  asio::awaitable<void> wait_peer_gone() {
    while (!peer_gone() && !expired_) {
      auto wait = changed_.wait_or_cancelled();
      const bool cancelled = co_await std::move(wait);
      if (cancelled)
        break;
    }
  }
  bool peer_gone() const { return closed_ || input_cut_ || write_failed_; }
  bool drain_expired() const { return expired_; }
  void on_peer_gone(std::function<void()> hook) { gone_hook_ = std::move(hook); }
  void hold_output() { ex_.output_held = true; }
  void flush();

private:
  // The drain's bound: the handler is told as if the peer had gone, and body writes no
  // longer wait for a slow reader.
  void bound_passed() {
    expired_ = true;
    changed_.wake();
    peer_went();
  }
  // Every place that sees the peer go wakes `gone_` through this.
  void peer_went() {
    changed_.wake();
    if (auto hook = std::exchange(gone_hook_, {}))
      hook();
  }
  // UnusableLength: a head whose Content-Length cannot frame the body; its fields after
  // that one are still in `in_`.
  // Idle: no byte of a next request has come.
  enum class Head : std::uint8_t { Ready, UnusableLength, Closed, Bad, TooLarge, Idle };

  // The reader: reads what the socket holds, up to the read-ahead, then waits for
  // readability with a plain callback.
  void wait_readable();
  void on_readable(error_code error);
  void read_available();
  void read_side_closed(bool reset);
  void input_cut();
  bool input_short() const;
  bool peer_left_while_paused();
  void ended_after_request();
  void watch_for_reset();
  void resume_reading();
  void check_close_later();
  void look_again_later(void (*look)(Connection&));
  // With no request in hand: starts one for buffered bytes, or closes once the connection
  // is done (peer gone, drain, head deadline).
  void settle();
  void start_requests();
  void requests_ended();
  asio::awaitable<void> serve_requests(std::shared_ptr<Connection> self);
  // True when the connection went idle; false once it has been closed.
  void begin_head();
  std::optional<Head> parse_head(bool& started);
  asio::awaitable<Head> wait_head();
  void arm_deadline(std::chrono::steady_clock::duration timeout);
  void start_deadline_timer();
  enum class PeerSending : std::uint8_t { Open, Ended, Reset };
  PeerSending peer_sending() const;
  bool take_remaining_fields(Headers& headers);
  std::optional<BodyChunk> take_body(std::size_t max_bytes);
  std::optional<BodyChunk> take_fixed_body(std::size_t max_bytes);
  std::optional<BodyChunk> take_next(std::size_t max_bytes) {
    return ex_.fixed_body ? take_fixed_body(max_bytes) : take_body(max_bytes);
  }
  bool body_done() const {
    return !parser_ || (ex_.fixed_body ? ex_.body_left == 0 : parser_->is_done());
  }
  asio::awaitable<void> run_request(bool unusable_length);
  void answer_ended();
  void say_close();
  asio::awaitable<void> close_gracefully();
  asio::awaitable<void> wait_flushed() {
    flush();
    while (queued_ > 0 && !write_failed_ && !closed_)
      co_await changed_.wait();
  }
  // Queues `bytes` (with the line of a chunk of that size when `chunk`) and a static `tail`.
  void enqueue(std::string bytes, std::string_view tail = {}, bool chunk = false) {
    if (closed_ || write_failed_ || (bytes.empty() && tail.empty()))
      return;
    Piece& piece = out_.emplace_back();
    if (chunk) {
      auto [end, ignored] =
          std::to_chars(piece.line.data(), piece.line.data() + 16, bytes.size(), 16);
      *end++ = '\r';
      *end++ = '\n';
      piece.line_size = static_cast<std::uint8_t>(end - piece.line.data());
    }
    piece.bytes = std::move(bytes);
    piece.tail = tail;
    queued_ += piece.size();
    schedule_flush();
  }
  // Static text (it outlives the connection).
  void enqueue_text(std::string_view text) { enqueue({}, text); }
  // The last chunk: it joins the "\r\n" that ends the chunk before it when that one is
  // still queued, so that a chunked answer ends without a piece of its own.
  void enqueue_last_chunk() {
    constexpr std::string_view last = "0\r\n\r\n";
    constexpr std::string_view joined = "\r\n0\r\n\r\n";
    // (what may be written of it already is "\r\n" in both)
    if (!closed_ && !write_failed_ && out_head_ < out_.size() && out_.back().tail == "\r\n") {
      out_.back().tail = joined;
      queued_ += last.size();
      schedule_flush();
      return;
    }
    enqueue_text(last);
  }
  // The writer: what is queued goes out once the handler's turn on the strand ends (or at
  // once from finish() and from a writer over the high water), in one gathered write.
  void schedule_flush() {
    if (flush_posted_ || writing_ || ex_.output_held)
      return;
    flush_posted_ = true;
    asio::post(socket_.get_executor(), [self = weak_from_this()] {
      if (auto connection = self.lock()) {
        connection->flush_posted_ = false;
        connection->flush();
      }
    });
  }
  void write_rest();
  void write_failed();
  void clear_out() {
    out_first_ += out_.size();
    out_.clear();
    out_head_ = 0;
    out_offset_ = 0;
  }
  void append_input(const char* data, std::size_t n) {
    if (n == 0)
      return;
    received_ += n;
    auto target = in_.prepare(n);
    std::memcpy(target.data(), data, n);
    in_.commit(n);
  }
  void consume_input(std::size_t n) {
    in_.consume(n);
    if (n > 0) {
      parser_saw_ = 0;
      resume_reading();
    }
  }
  // Offers the parser the input it has not yet asked more than; 0 when there is none.
  std::size_t parse_input(error_code& error) {
    if (in_.size() <= parser_saw_)
      return 0;
    const std::size_t used = parser_->put(in_.data(), error);
    consume_input(used);
    if (used == 0 && error == bhttp::error::need_more)
      parser_saw_ = in_.size();
    return used;
  }
  // Bytes left on the socket (a paused reader's, or ones that came as the answer ended) count
  // too: closing over them would reset the connection and lose the answer on its way.
  bool input_unfinished() const {
    error_code ignored;
    return in_.size() > 0 || read_paused_ ||
           (parser_ && parser_->is_header_done() && !body_done()) || socket_.available(ignored) > 0;
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<DrainSignal> drain_;
  Http1Options options_;
  std::function<void()> ended_;

  // input: `in_` holds what the reader received and the parser has not consumed yet
  // Given back between requests: its room stays with the thread.
  beast::basic_flat_buffer<lib::SpareAllocator<char>> in_;
  // How much of `in_` the parser last wanted more than: offered the same bytes again, it
  // breaks its contract (a final chunk whose end comes in a later read trips an assertion).
  std::size_t parser_saw_ = 0;
  std::uint64_t received_ = 0; // bytes the reader took from the socket, for body progress
  bool read_closed_ = false;
  // The client stopped sending (or reset) with the request in hand short: it is gone.
  bool input_cut_ = false;
  // The client ended its side while the reader was paused, after all of its request.
  bool peer_ended_ = false;
  bool end_probed_ = false; // an interim answer went out to learn whether it is still there
  bool discard_input_ = false;
  bool read_waiting_ = false; // a readability wait is pending
  // The read-ahead is full: the pending wait only watches for a close.
  bool read_paused_ = false;
  bool small_reads_ = true;
  std::unique_ptr<asio::steady_timer> pause_timer_; // made on the first pause
  HeadParserPtr parser_;                            // of the request in hand
  // Bytes of a Content-Length body read ahead, in the string that becomes the handler's
  // next piece (what came with the head stays in `in_`, before them): its first
  // `body_ahead_filled_` bytes; the rest is room for the next read, not cleared first.
  std::string body_ahead_;
  std::size_t body_ahead_filled_ = 0;

  asio::cancellation_signal request_cancel_;

  // output: pieces queued for the writer, from `out_head_` on (`out_offset_` bytes of that
  // one already written); `sending_` those of an asynchronous write of a full socket
  // (`writing_`), with their buffers. `queued_` counts the bytes of both
  // until written.
  Pieces out_;
  std::uint64_t out_first_ = 0; // the number of out_[0] among the pieces ever queued
  std::size_t out_head_ = 0;
  std::size_t out_offset_ = 0;
  struct Sending {
    std::vector<Piece> pieces;
    std::vector<asio::const_buffer> buffers;
  };
  std::unique_ptr<Sending> sending_; // made on the first write that waits
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool write_failed_ = false;
  bool closed_ = false;
  bool expired_ = false;
  // A request coroutine runs (from the first byte of a request until the connection is
  // idle again or closed).
  bool busy_ = false;

  InHand ex_; // the request in hand and its response

  // Input arrived or the read side ended, output written or failed, the peer gone: one
  // wake-up for every change, each waiter re-checks its own condition.
  Signal changed_;
  std::function<void()> gone_hook_;

  // The deadline of the head read and of a body read's wait: one timer per connection,
  // re-armed only when it fires early, so a request costs no timer operation; and a standing
  // drain registration instead of a wait per request. Both wake `changed_`.
  asio::steady_timer deadline_timer_;
  asio::steady_timer::time_point deadline_{};
  std::uint64_t timer_generation_ = 0;
  bool deadline_timer_armed_ = false;
  bool watching_deadline_ = false;
  bool deadline_expired_ = false;
  DrainSignal::Subscription drain_subscription_; // before `drain_` goes
};

class Body final : public RequestBody {
public:
  explicit Body(Connection& connection) : connection_(connection) {}
  // One per request: its room stays with the thread for the next.
  static void* operator new(std::size_t bytes) { return lib::SpareBlocks::take(bytes); }
  static void operator delete(void* body, std::size_t bytes) {
    lib::SpareBlocks::give(body, bytes);
  }
  asio::awaitable<BodyChunk> read(std::size_t max_bytes) override {
    return connection_.read_body(max_bytes);
  }
  std::optional<BodyChunk> try_read(std::size_t max_bytes) override {
    return connection_.try_read_body(max_bytes);
  }

private:
  Connection& connection_;
};

class Reply final : public Response {
public:
  explicit Reply(Connection& connection) : connection_(connection) {}
  asio::awaitable<bool> write_head(unsigned status, Headers headers, bool end_stream) override {
    return connection_.write_head(status, std::move(headers), end_stream);
  }
  std::optional<bool> write_head_now(unsigned status, Headers& headers) override {
    return connection_.write_head_now(status, headers);
  }
  asio::awaitable<bool> write_body(std::string bytes) override {
    return connection_.write_body(std::move(bytes));
  }
  asio::awaitable<bool> finish(Headers) override { return connection_.finish(); }
  std::optional<bool> finish_now() override { return connection_.finish_now(); }
  std::optional<bool> write_body_now(std::string& bytes) override {
    return connection_.write_body_now(bytes);
  }
  void abort() override { connection_.abort(); }
  asio::awaitable<void> wait_peer_gone() override { return connection_.wait_peer_gone(); }
  bool peer_gone() const override { return connection_.peer_gone(); }
  bool drain_expired() const override { return connection_.drain_expired(); }
  void on_peer_gone(std::function<void()> hook) override {
    connection_.on_peer_gone(std::move(hook));
  }
  void hold_output() override { connection_.hold_output(); }
  void flush() override { connection_.flush(); }

private:
  Connection& connection_;
};

// The two waits an idle connection holds (readability, its deadline) take blocks of their
// own size class (about 200 bytes each): from Asio's recycled blocks each would take any
// larger one that a finished operation left (an accept's is 336 bytes) and hold it while it
// idles.
lib::SpareAllocator<void> idle_wait_allocator() {
  return {};
}

// The first read of a connection holding no input buffer lands here (on the strand, with no
// wait in between), so that an idle connection needs none until bytes come.
thread_local std::array<char, small_read> first_read;

void Connection::start(std::string already_read) {
  drain_->subscribe(
      drain_subscription_, socket_.get_executor(), weak_from_this(),
      [](void* owner) {
        auto& connection = *static_cast<Connection*>(owner);
        connection.changed_.wake();
        connection.settle();
      },
      [](void* owner) { static_cast<Connection*>(owner)->bound_passed(); });
  append_input(already_read.data(), already_read.size());
  // The head deadline counts from here, idle time included, as it does after each answer.
  arm_deadline(options_.request_head_timeout);
  watching_deadline_ = true;
  wait_readable();
  settle();
}

void Connection::wait_readable() {
  if (read_waiting_ || closed_ || read_closed_)
    return;
  read_waiting_ = true;
  socket_.async_wait(
      asio::socket_base::wait_read,
      asio::bind_allocator(idle_wait_allocator(), [self = shared_from_this()](error_code error) {
        self->read_waiting_ = false;
        self->on_readable(error);
      }));
}

void Connection::on_readable(error_code error) {
  if (closed_ || read_closed_ || error == asio::error::operation_aborted)
    return;
  if (read_paused_) {
    // The reader waits for the handler; a peer that leaves meanwhile is still seen.
    if (peer_left_while_paused())
      settle();
    else if (!peer_ended_)
      check_close_later();
    return;
  }
  read_available(); // any other failure shows in the read
}

void Connection::resume_reading() {
  if (!read_paused_)
    return;
  read_paused_ = false;
  wait_readable(); // completes at once when bytes are waiting
}

void Connection::check_close_later() {
  look_again_later([](Connection& connection) {
    if (connection.read_paused_)
      connection.wait_readable(); // completes at once: bytes are waiting
  });
}

// `look` runs on the connection after `paused_close_check`, on the connection's one timer
// for that.
void Connection::look_again_later(void (*look)(Connection&)) {
  if (!pause_timer_)
    pause_timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  pause_timer_->expires_after(paused_close_check);
  pause_timer_->async_wait([self = weak_from_this(), look](error_code error) {
    if (auto connection = self.lock(); connection && !error)
      look(*connection);
  });
}

// A clean end of the client's sending side (a half-close) after the whole request leaves
// its answer to be written; one that leaves the request short, or a reset, means the client
// is gone.
void Connection::read_side_closed(bool reset) {
  read_closed_ = true;
  changed_.wake();
  if (reset || input_short())
    input_cut();
  else
    ended_after_request();
}

void Connection::input_cut() {
  input_cut_ = true;
  peer_went();
}

// The request in hand lacks some of its Content-Length body, and not all of the rest is on
// the socket. (A head not yet parsed is read_head's to find short; where a chunked body
// ends is known once it is parsed: the body read finds a short one.)
bool Connection::input_short() const {
  error_code ignored;
  return parser_ && parser_->is_header_done() && ex_.fixed_body &&
         socket_.available(ignored) < ex_.body_on_socket;
}

// While paused the unread bytes stay on the socket: a client that ended its side after all
// of its request is read from there once the handler takes what was read ahead.
bool Connection::peer_left_while_paused() {
  const auto sending = peer_sending();
  if (sending == PeerSending::Open)
    return false;
  if (sending == PeerSending::Ended && !input_short()) {
    peer_ended_ = true;
    ended_after_request();
    return false;
  }
  read_side_closed(sending == PeerSending::Reset);
  return true;
}

void Connection::read_available() {
  const std::size_t largest = std::max<std::size_t>(options_.read_ahead, 1024);
  bool arrived = false;
  while (!closed_) {
    const bool into_body = !discard_input_ && ex_.fixed_body && ex_.body_on_socket > 0;
    const std::size_t ahead = into_body ? options_.body_read_ahead : options_.read_ahead;
    std::size_t room =
        discard_input_ ? largest : ahead - std::min(ahead, in_.size() + body_ahead_filled_);
    if (into_body)
      room = static_cast<std::size_t>(std::min<std::uint64_t>(room, ex_.body_on_socket));
    if (room == 0) {
      read_paused_ = true;
      if (!peer_left_while_paused() && !peer_ended_)
        check_close_later();
      break;
    }
    // Reads that fill a small read get large ones; a connection that goes back to small
    // reads (an idle keep-alive one) gives its buffer back. A body read fills what is left
    // of its piece in one call.
    room = std::min(room, small_reads_ ? small_read : into_body ? ahead : largest);
    error_code error;
    std::size_t n = 0;
    if (into_body) {
      // A spare piece buffer of this thread when there is one (written pieces go back there).
      if (body_ahead_filled_ == body_ahead_.size()) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(ahead, ex_.body_on_socket));
        if (body_ahead_.empty())
          body_ahead_ = h2::piece_buffer_to_fill(wanted);
        else
          body_ahead_.resize(std::max(body_ahead_.capacity(), body_ahead_filled_ + wanted));
      }
      const std::size_t had = body_ahead_filled_;
      room = std::min(room, body_ahead_.size() - had);
      n = socket_.read_some(asio::buffer(body_ahead_.data() + had, room), error);
      if (!error) {
        body_ahead_filled_ += n;
        ex_.body_on_socket -= n;
        received_ += n;
      }
    } else if (!discard_input_ && !busy_ && in_.size() > 0) {
      // A request begins: its head is parsed before more is read, so that a body after it is
      // read straight into its pieces rather than through the input buffer.
      read_paused_ = true;
      break;
    } else if (discard_input_ || in_.capacity() == 0) {
      room = std::min(room, small_read);
      n = socket_.read_some(asio::buffer(first_read.data(), room), error);
      if (!error && !discard_input_)
        append_input(first_read.data(), n);
    } else {
      // An empty buffer grows only once bytes have come that fill it: a read that finds
      // nothing leaves no large buffer behind.
      if (in_.size() == 0)
        room = std::min(room, std::max(in_.capacity(), small_read));
      n = socket_.read_some(in_.prepare(room), error);
      if (!error) {
        in_.commit(n);
        received_ += n;
      }
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
      if (small_reads_ && in_.size() == 0)
        in_.shrink_to_fit(); // idle: no buffer held while waiting
      wait_readable();
      break;
    }
    if (error) {
      read_side_closed(error != asio::error::eof);
      break;
    }
    small_reads_ = n < std::min(room, small_read);
    if (n > 0 && !discard_input_)
      arrived = true;
    if (n < room) {
      // A short read took all there was. Asio re-arms the socket's readiness when the wait
      // starts, so bytes that came since complete it at once.
      if (small_reads_ && in_.size() == 0)
        in_.shrink_to_fit();
      wait_readable();
      break;
    }
  }
  if (arrived)
    changed_.wake();
  settle();
}

void Connection::settle() {
  if (busy_ || closed_)
    return;
  if (in_.size() > 0 && !discard_input_) {
    start_requests();
    return;
  }
  if (read_closed_ || drain_->requested() || deadline_expired_)
    close_now();
}

void Connection::start_requests() {
  busy_ = true;
  // The end of the coroutine hands back to the idle connection in the same turn: nothing
  // of the coroutine's is touched once its completion handler has run.
  asio::co_spawn(
      socket_.get_executor(), serve_requests(shared_from_this()),
      asio::bind_cancellation_slot(
          request_cancel_.slot(),
          [self = shared_from_this()](const std::exception_ptr&) { self->requests_ended(); }));
}

// The requests of one busy spell, until the connection is idle again or ends. The
// connection is held by the frame's copy of the pointer.
asio::awaitable<void> Connection::serve_requests(std::shared_ptr<Connection> /*held*/) {
  try {
    for (;;) {
      begin_head();
      bool started = false;
      std::optional<Head> parsed = parse_head(started);
      watching_deadline_ = false; // the request's own waits watch their deadlines
      if (!parsed)
        parsed = co_await wait_head();
      const Head head = *parsed;
      if (head == Head::Idle)
        co_return; // idle again: the connection stays open
      if (head == Head::Closed)
        break;
      if (head == Head::Bad || head == Head::TooLarge) {
        enqueue_text(head == Head::Bad ? BAD_REQUEST_ANSWER : TOO_LARGE_ANSWER);
        break;
      }
      if (head == Head::Ready) {
        const auto coding = transfer_coding(parser_->get());
        if (coding == Coding::Bad || coding == Coding::Unknown) {
          enqueue_text(coding == Coding::Bad ? BAD_REQUEST_ANSWER : NOT_IMPLEMENTED_ANSWER);
          break;
        }
      }
      co_await run_request(head == Head::UnusableLength);
      if (closed_ || ex_.must_close || drain_->requested())
        break;
      arm_deadline(options_.request_head_timeout);
    }
    co_await close_gracefully();
  } catch (...) {
    // cancelled, or a failure of the connection: it closes below
  }
  close_now();
}

// Back to idle: nothing of the last request is held.
void Connection::requests_ended() {
  busy_ = false;
  request_cancel_.slot().clear();
  if (closed_)
    return;
  parser_.reset();
  pause_timer_.reset();
  body_ahead_ = std::string();
  body_ahead_filled_ = 0;
  changed_.release();
  ex_ = InHand{};
  if (in_.size() == 0)
    in_.shrink_to_fit();
  if (!writing_ && out_.empty()) {
    out_.shrink_to_fit();
    sending_.reset();
  }
  // The keep-alive deadline was armed after the answer; a timer that fired meanwhile saw
  // no watcher.
  watching_deadline_ = true;
  if (!deadline_timer_armed_)
    start_deadline_timer();
  settle();
}

// Buffers over `pieces` from `first` on, `offset` bytes of that one left out, as many as
// `buffers` takes (whole pieces only); returns their size.
template <std::size_t N>
std::size_t gather(const Pieces& pieces, std::size_t first, std::size_t offset,
                   std::array<asio::const_buffer, N>& buffers, std::size_t& count) {
  std::size_t bytes = 0;
  count = 0;
  for (std::size_t i = first; i < pieces.size() && count + 3 <= N; ++i) {
    const Piece& piece = pieces[i];
    for (const auto part : {std::string_view(piece.line.data(), piece.line_size),
                            std::string_view(piece.bytes), piece.tail}) {
      if (offset >= part.size()) {
        offset -= part.size();
        continue;
      }
      buffers[count++] = asio::const_buffer(part.data() + offset, part.size() - offset);
      bytes += part.size() - offset;
      offset = 0;
    }
  }
  return bytes;
}

// Writes what is queued at once, as much as the socket takes, in gathered writes; what it
// does not take goes out by an asynchronous write.
void Connection::flush() {
  if (writing_ || closed_ || write_failed_)
    return;
  while (out_head_ < out_.size()) {
    std::array<asio::const_buffer, max_write_buffers> buffers;
    std::size_t count = 0;
    const std::size_t bytes = gather(out_, out_head_, out_offset_, buffers, count);
    error_code error;
    std::size_t n =
        socket_.write_some(std::span<const asio::const_buffer>(buffers.data(), count), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      n = 0;
      error = {};
    }
    if (error) {
      write_failed();
      return;
    }
    queued_ -= std::min(queued_, n);
    std::size_t done = out_offset_ + n;
    while (out_head_ < out_.size() && done >= out_[out_head_].size()) {
      done -= out_[out_head_].size();
      h2::spare_piece_buffer(std::move(out_[out_head_].bytes));
      out_[out_head_++] = Piece{};
    }
    out_offset_ = done;
    if (out_head_ == out_.size())
      clear_out();
    if (n < bytes)
      break; // the socket is full
  }
  changed_.wake();
  if (out_head_ < out_.size())
    write_rest();
}

// The rest waits for room in the socket, in an asynchronous write of its own buffers; what
// is queued meanwhile follows it.
void Connection::write_rest() {
  if (!sending_)
    sending_ = std::make_unique<Sending>();
  auto& pieces = sending_->pieces;
  auto& buffers = sending_->buffers;
  pieces.clear();
  buffers.clear();
  std::size_t skip = out_offset_;
  std::size_t bytes = 0;
  for (std::size_t i = out_head_; i < out_.size(); ++i)
    pieces.push_back(std::move(out_[i]));
  clear_out();
  for (const Piece& piece : pieces) {
    for (const auto part : {std::string_view(piece.line.data(), piece.line_size),
                            std::string_view(piece.bytes), piece.tail}) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      buffers.emplace_back(part.data() + skip, part.size() - skip);
      bytes += part.size() - skip;
      skip = 0;
    }
  }
  writing_ = true;
  asio::async_write(socket_, std::span<const asio::const_buffer>(buffers), lib::WholeWrites{},
                    [self = shared_from_this(), bytes](error_code error, std::size_t) {
                      Connection* connection = self.get();
                      connection->writing_ = false;
                      for (Piece& piece : connection->sending_->pieces)
                        h2::spare_piece_buffer(std::move(piece.bytes));
                      connection->sending_->pieces.clear();
                      connection->sending_->buffers.clear();
                      connection->queued_ -= std::min(connection->queued_, bytes);
                      if (error) {
                        connection->write_failed();
                        return;
                      }
                      connection->flush();
                    });
}

void Connection::write_failed() {
  if (write_failed_)
    return;
  write_failed_ = true;
  clear_out();
  queued_ = 0;
  changed_.wake();
  peer_went();
}

void Connection::close_now() {
  if (closed_)
    return;
  closed_ = true;
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  deadline_timer_.cancel();
  if (pause_timer_)
    pause_timer_->cancel();
  clear_out(); // (`sending_` is an asynchronous write's until it completes)
  queued_ = 0;
  changed_.wake();
  peer_went();
}

void Connection::arm_deadline(std::chrono::steady_clock::duration timeout) {
  const auto now = asio::steady_timer::clock_type::now();
  deadline_ = timeout >= asio::steady_timer::time_point::max() - now
                  ? asio::steady_timer::time_point::max()
                  : now + timeout;
  deadline_expired_ = false;
  if (!deadline_timer_armed_ || deadline_ < deadline_timer_.expiry())
    start_deadline_timer();
}

void Connection::start_deadline_timer() {
  deadline_timer_armed_ = true;
  const auto generation = ++timer_generation_; // a wait replaced by an earlier one is stale
  deadline_timer_.expires_at(deadline_);
  auto on_deadline = [self = weak_from_this(), generation](error_code error) {
    auto connection = self.lock();
    if (!connection || generation != connection->timer_generation_)
      return;
    connection->deadline_timer_armed_ = false;
    if (error || connection->closed_ || !connection->watching_deadline_)
      return;
    if (asio::steady_timer::clock_type::now() < connection->deadline_) {
      connection->start_deadline_timer(); // the deadline moved on since the timer was set
      return;
    }
    connection->deadline_expired_ = true;
    connection->changed_.wake();
    connection->settle();
  };
  deadline_timer_.async_wait(asio::bind_allocator(idle_wait_allocator(), std::move(on_deadline)));
}

// A client that ended its sending side after the whole request is answered. One that closed
// altogether looks the same until something is sent to it, when its system resets the
// connection: while the answer is yet to come, an interim answer (which an HTTP/1.1 client
// skips) finds that out.
void Connection::ended_after_request() {
  if (end_probed_ || !busy_ || !parser_ || !parser_->is_header_done() || ex_.head_written ||
      ex_.http10)
    return;
  end_probed_ = true;
  ex_.expect_continue = false;
  enqueue_text("HTTP/1.1 100 Continue\r\n\r\n");
  flush();
  watch_for_reset();
}

// Until the answer's head goes out (a reset then fails its writes).
void Connection::watch_for_reset() {
  look_again_later([](Connection& connection) {
    if (connection.peer_gone() || connection.ex_.head_written)
      return;
    if (connection.peer_sending() == PeerSending::Reset)
      connection.read_side_closed(true);
    else
      connection.watch_for_reset();
  });
}

// Whether the peer has shut down its sending side or reset the connection, whatever is
// still unread.
Connection::PeerSending Connection::peer_sending() const {
  pollfd entry{};
  entry.fd = const_cast<asio::ip::tcp::socket&>(socket_).native_handle();
  entry.events = POLLRDHUP;
  if (::poll(&entry, 1, 0) <= 0)
    return PeerSending::Open;
  if ((entry.revents & (POLLHUP | POLLERR)) != 0)
    return PeerSending::Reset;
  return (entry.revents & POLLRDHUP) != 0 ? PeerSending::Ended : PeerSending::Open;
}

void Connection::begin_head() {
  parser_ = new_head_parser();
  parser_saw_ = 0;
  parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
  parser_->body_limit(boost::none);
  parser_->eager(false);
}

// What the input makes of the head so far; nothing while the rest of a begun head is to
// come. `started`: some of the head has come.
std::optional<Connection::Head> Connection::parse_head(bool& started) {
  if (in_.size() > 0) {
    started = true;
    error_code error;
    parse_input(error);
    if (parser_->is_header_done())
      return Head::Ready;
    if (error == bhttp::error::header_limit)
      return Head::TooLarge;
    if (error == bhttp::error::bad_content_length || error == bhttp::error::multiple_content_length)
      return Head::UnusableLength;
    if (error && error != bhttp::error::need_more)
      return Head::Bad;
    if (in_.size() >= options_.read_ahead)
      return Head::TooLarge;
  }
  if (closed_ || read_closed_)
    return Head::Closed;
  if (!started && drain_->requested())
    return Head::Closed;
  if (deadline_expired_)
    return Head::Closed;
  if (!started)
    return Head::Idle;
  return std::nullopt;
}

// The rest of a head that has begun to come. A head that is here whole needs no coroutine.
asio::awaitable<Connection::Head> Connection::wait_head() {
  Watching watching(watching_deadline_);
  bool started = true;
  for (;;) {
    if (in_.size() == 0)
      in_.shrink_to_fit(); // between the pieces of a head: no input buffer held
    resume_reading();      // the head's first bytes held the reader back
    co_await changed_.wait();
    if (const auto head = parse_head(started))
      co_return *head;
  }
}

// The parser stops at a Content-Length it cannot use, with the whole head already received;
// the fields from there on are read here, so the handler still sees every header.
bool Connection::take_remaining_fields(Headers& headers) {
  const std::string_view input(static_cast<const char*>(in_.data().data()), in_.size());
  const auto end = input.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return false;
  std::string_view fields = input.substr(0, end + 2);
  constexpr std::string_view blank = " \t";
  while (!fields.empty()) {
    const auto line_end = fields.find("\r\n");
    const std::string_view line = fields.substr(0, line_end);
    fields.remove_prefix(line_end + 2);
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        blank.find(line[0]) != std::string_view::npos)
      return false; // no name, or an obsolete line folding
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(blank), value.size()));
    value.remove_suffix(value.size() - (value.find_last_not_of(blank) + 1));
    headers.push_back(Header{lib::lowered(line.substr(0, colon)), std::string(value)});
  }
  consume_input(end + 4);
  return true;
}

asio::awaitable<void> Connection::run_request(bool unusable_length) {
  auto& message = parser_->get();
  Request request;
  request.version = Version::Http11;
  request.method = std::string(message.method_string());
  split_target(message.target(), request.path, request.query);
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    // Built where it stays: a field moved into the list would cost its strings' moves.
    auto& header = request.headers.emplace_back();
    lib::assign_lowered(header.name, field.name_string());
    header.value.assign(field.value().data(), field.value().size());
  }
  if (unusable_length) {
    if (!take_remaining_fields(request.headers)) {
      enqueue_text(BAD_REQUEST_ANSWER);
      ex_ = InHand{};
      ex_.must_close = true;
      co_return;
    }
    request.unusable_length = true;
  }
  request.body = std::make_unique<Body>(*this);

  const bool http10 = message.version() < 11;
  ex_ = InHand{};
  ex_.body = request.body.get();
  ex_.is_head = message.method() == bhttp::verb::head;
  ex_.http10 = http10;
  ex_.must_close = unusable_length || !parser_->keep_alive();
  ex_.expect_continue = !http10 && !parser_->is_done() &&
                        beast::iequals(message[bhttp::field::expect], "100-continue");
  if (!unusable_length && !parser_->is_done() && !parser_->chunked() && parser_->content_length()) {
    ex_.fixed_body = true;
    ex_.body_left = *parser_->content_length();
    ex_.body_on_socket = ex_.body_left - std::min<std::uint64_t>(ex_.body_left, in_.size());
  }
  if (unusable_length) {
    // Where the body ends is unknown: it cannot be read, and the connection ends after the
    // answer.
    ex_.body_failed = true;
    ex_.body_error = BODY_MALFORMED_ERROR;
    ex_.expect_continue = false;
  }
  // A request behind a half-close came whole, or its client is gone.
  if (read_closed_ && input_short())
    input_cut_ = true;

  Reply reply(*this);
  std::exception_ptr failure;
  try {
    co_await (*handler_)(request, reply);
  } catch (...) {
    failure = std::current_exception();
  }
  gone_hook_ = {}; // it may refer to the handler's frame
  ex_.body = nullptr;
  if (failure) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      std::rethrow_exception(failure);
    OSTREL_WARN(log_target, "request handler failed", log::text("error", describe(failure)));
  }
  if (!ex_.finished)
    abort();
  if (!body_done())
    ex_.must_close = true;
}

// The head, queued (with the end of the answer when `end_stream`); false when it cannot be.
bool Connection::queue_head(unsigned status, const Headers& headers, bool end_stream) {
  if (closed_ || write_failed_ || ex_.aborted || ex_.head_written)
    return false;
  if (status < 200 || status > 999) {
    abort();
    return false;
  }
  ex_.head_written = true;
  ex_.expect_continue = false; // answered before the body was asked for: no 100 any more

  const bool bodiless = ex_.is_head || status == 204 || status == 304;
  bool invalid_length = false;
  auto length = response_length(headers, invalid_length);

  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  if (bhttp::int_to_status(status) == bhttp::status::unknown)
    reason = {};
  // One buffer, mostly a spare of the thread's that goes back once written: the status
  // line, the fields, and room for the framing lines below.
  std::size_t size = 80 + reason.size();
  for (const auto& header : headers)
    size += header.name.size() + header.value.size() + 4;
  std::string head = h2::small_buffer(size);
  head += "HTTP/1.1 "sv;
  append_decimal(head, status);
  head += ' ';
  head.append(reason.data(), reason.size());
  head += "\r\n"sv;
  for (const auto& header : headers) {
    if (is_connection_header(header.name) || !valid_header(header))
      continue;
    head += header.name;
    head += ": "sv;
    head += header.value;
    head += "\r\n"sv;
  }
  if (end_stream || bodiless) {
    ex_.mode = BodyMode::None;
    if ((ex_.is_head || status == 304) && status != 204) {
      if (length)
        append_content_length(head, *length);
    } else if (status != 204) {
      head += "content-length: 0\r\n"sv;
    }
  } else if (length) {
    ex_.mode = BodyMode::Fixed;
    ex_.remaining = *length;
    append_content_length(head, *length);
  } else if (!ex_.http10) {
    ex_.mode = BodyMode::Chunked;
    head += "transfer-encoding: chunked\r\n"sv;
  } else {
    ex_.mode = BodyMode::UntilClose;
    ex_.must_close = true;
  }
  // A body not read yet does not decide here: it may be read whole by the answer's end.
  if (drain_->requested())
    ex_.must_close = true;
  ex_.connection_at = head.size();
  if (ex_.must_close) {
    head += "connection: close\r\n"sv;
    ex_.close_said = true;
  } else if (ex_.http10) {
    head += "connection: keep-alive\r\n"sv;
  }
  ex_.connection_size = head.size() - ex_.connection_at;
  head += "\r\n"sv;
  ex_.head_piece = out_first_ + out_.size();
  enqueue(std::move(head));
  if (end_stream) {
    ex_.finished = true;
    answer_ended();
  }
  return true;
}

std::optional<bool> Connection::write_head_now(unsigned status, Headers& headers) {
  return queue_head(status, headers, false) && !write_failed_ && !closed_;
}

asio::awaitable<bool> Connection::write_head(unsigned status, Headers headers, bool end_stream) {
  if (!queue_head(status, headers, end_stream))
    co_return false;
  if (end_stream)
    co_await wait_flushed();
  co_return !write_failed_ && !closed_;
}

// The answer's last byte is queued: the connection is kept only when the request body has
// been read to its end, since what is left of it must not be taken for the next request.
// After a half-close, no request can follow those already here.
void Connection::answer_ended() {
  if (!body_done() || drain_->requested() || (read_closed_ && in_.size() == 0))
    ex_.must_close = true;
  if (ex_.must_close)
    say_close();
}

// Adds "connection: close" to the head while none of it has been written.
void Connection::say_close() {
  if (ex_.close_said || !ex_.head_written || closed_ || write_failed_)
    return;
  const std::uint64_t first_unwritten = out_first_ + out_head_ + (out_offset_ > 0 ? 1 : 0);
  if (ex_.head_piece < first_unwritten || ex_.head_piece >= out_first_ + out_.size())
    return;
  constexpr std::string_view line = "connection: close\r\n";
  auto& bytes = out_[ex_.head_piece - out_first_].bytes;
  bytes.replace(ex_.connection_at, ex_.connection_size, line);
  queued_ = queued_ - ex_.connection_size + line.size();
  ex_.close_said = true;
}

// Queues one body piece; false when it cannot go (the connection failed, or more than the
// announced length).
bool Connection::queue_body(std::string& bytes) {
  if (closed_ || write_failed_ || ex_.aborted || !ex_.head_written || ex_.finished)
    return false;
  if (bytes.empty())
    return true;
  switch (ex_.mode) {
  case BodyMode::None:
    return true;
  case BodyMode::Fixed:
    if (bytes.size() > ex_.remaining) {
      abort(); // more than the announced length cannot be framed
      return false;
    }
    ex_.remaining -= bytes.size();
    enqueue(std::move(bytes));
    if (ex_.remaining == 0)
      answer_ended();
    break;
  case BodyMode::Chunked:
    enqueue(std::move(bytes), "\r\n", true);
    break;
  case BodyMode::UntilClose:
    enqueue(std::move(bytes));
    break;
  }
  return true;
}

std::optional<bool> Connection::write_body_now(std::string& bytes) {
  if (queued_ + bytes.size() > options_.output_high_water)
    return std::nullopt;
  return queue_body(bytes) && !write_failed_ && !closed_;
}

asio::awaitable<bool> Connection::write_body(std::string bytes) {
  if (!queue_body(bytes))
    co_return false;
  if (queued_ > options_.output_high_water)
    flush();
  while (queued_ > options_.output_high_water && !write_failed_ && !closed_ && !expired_) {
    co_await changed_.wait();
  }
  co_return !write_failed_ && !closed_;
}

// Queues the answer's end once, then writes what the socket takes; nothing while the rest
// waits for room, which finish() waits for.
std::optional<bool> Connection::finish_now() {
  if (closed_ || write_failed_ || ex_.aborted || !ex_.head_written)
    return false;
  if (!ex_.finished) {
    if (ex_.mode == BodyMode::Fixed && ex_.remaining != 0) {
      abort(); // shorter than announced: the client must not take it as complete
      return false;
    }
    if (ex_.mode == BodyMode::Chunked)
      enqueue_last_chunk();
    ex_.finished = true;
    answer_ended();
  }
  flush();
  if (queued_ > 0 && !write_failed_ && !closed_)
    return std::nullopt;
  return !write_failed_ && !closed_;
}

asio::awaitable<bool> Connection::finish() {
  if (const auto finished = finish_now())
    co_return *finished;
  co_await wait_flushed();
  co_return !write_failed_ && !closed_;
}

// The next piece of the body from what is buffered; nothing when more input is needed.
std::optional<BodyChunk> Connection::take_body(std::size_t max_bytes) {
  while (in_.size() > parser_saw_) {
    std::string out(std::min(max_bytes, in_.size()), '\0');
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    error_code error;
    const auto used = parse_input(error);
    const auto got = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (error && error != bhttp::error::need_buffer && error != bhttp::error::need_more) {
      ex_.body_failed = true;
      ex_.body_error = BODY_MALFORMED_ERROR;
      ex_.must_close = true;
      return BodyChunk{BodyChunk::Kind::Error, {}, std::string(ex_.body_error)};
    }
    if (got > 0) {
      out.resize(got);
      return BodyChunk{BodyChunk::Kind::Data, std::move(out), {}};
    }
    if (parser_->is_done())
      return BodyChunk{BodyChunk::Kind::End, {}, {}};
    if (used == 0)
      break;
  }
  return std::nullopt;
}

// The next piece of a Content-Length body: what came with the head (copied out of `in_`),
// then what the reader read straight into a piece of its own, handed over whole.
std::optional<BodyChunk> Connection::take_fixed_body(std::size_t max_bytes) {
  if (ex_.body_left == 0)
    return BodyChunk{BodyChunk::Kind::End, {}, {}};
  const std::uint64_t in_input = ex_.body_left - body_ahead_filled_ - ex_.body_on_socket;
  if (in_input > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, in_input));
    std::string out(static_cast<const char*>(in_.data().data()), n);
    ex_.body_left -= n;
    consume_input(n);
    return BodyChunk{BodyChunk::Kind::Data, std::move(out), {}};
  }
  if (body_ahead_filled_ == 0)
    return std::nullopt;
  std::string out;
  body_ahead_.resize(body_ahead_filled_); // shrinks: nothing is written
  if (body_ahead_filled_ <= max_bytes) {
    out.swap(body_ahead_);
    body_ahead_filled_ = 0;
  } else {
    out.assign(body_ahead_, 0, max_bytes);
    body_ahead_.erase(0, max_bytes);
    body_ahead_filled_ -= max_bytes;
  }
  ex_.body_left -= out.size();
  resume_reading();
  return BodyChunk{BodyChunk::Kind::Data, std::move(out), {}};
}

std::optional<BodyChunk> Connection::try_read_body(std::size_t max_bytes) {
  if (body_done())
    return BodyChunk{BodyChunk::Kind::End, {}, {}};
  if (ex_.body_failed)
    return BodyChunk{BodyChunk::Kind::Error, {}, std::string(ex_.body_error)};
  if (ex_.expect_continue || closed_)
    return std::nullopt;
  return take_next(max_bytes == 0 ? options_.read_ahead : max_bytes);
}

asio::awaitable<BodyChunk> Connection::read_body(std::size_t max_bytes) {
  if (body_done())
    co_return BodyChunk{BodyChunk::Kind::End, {}, {}};
  if (ex_.body_failed)
    co_return BodyChunk{BodyChunk::Kind::Error, {}, std::string(ex_.body_error)};
  if (max_bytes == 0)
    max_bytes = options_.read_ahead;
  if (ex_.expect_continue) {
    ex_.expect_continue = false;
    if (!ex_.head_written) {
      enqueue_text("HTTP/1.1 100 Continue\r\n\r\n");
      flush(); // the client waits for it before it sends the body
    }
  }
  const bool bounded = !body_silence_allowed();
  std::optional<Watching> watching;
  if (bounded) {
    watching.emplace(watching_deadline_);
    arm_deadline(options_.request_body_timeout);
  }
  std::uint64_t seen = received_;
  std::string_view failure = BODY_TRUNCATED_ERROR;
  for (;;) {
    if (closed_ || ex_.aborted)
      break;
    if (auto chunk = take_next(max_bytes))
      co_return std::move(*chunk);
    if (in_.size() >= options_.read_ahead) {
      failure = BODY_MALFORMED_ERROR; // a chunk line or trailer section that does not fit
      break;
    }
    if (read_closed_) {
      input_cut();
      break;
    }
    if (bounded && received_ != seen) {
      seen = received_;
      arm_deadline(options_.request_body_timeout);
    } else if (bounded && deadline_expired_) {
      failure = BODY_TIMEOUT_ERROR;
      break;
    }
    co_await changed_.wait();
  }
  ex_.body_failed = true;
  ex_.body_error = failure;
  ex_.must_close = true;
  co_return BodyChunk{BodyChunk::Kind::Error, {}, std::string(ex_.body_error)};
}

asio::awaitable<void> Connection::close_gracefully() {
  if (ex_.aborted) {
    // The client of an aborted answer may have stopped reading: the flush is bounded.
    asio::steady_timer bound(socket_.get_executor(), linger_time);
    co_await (wait_flushed() || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  } else {
    co_await wait_flushed();
  }
  if (closed_)
    co_return;
  error_code ignored;
  if (!read_closed_ && input_unfinished()) {
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    discard_input_ = true;
    consume_input(in_.size());
    body_ahead_ = std::string();
    body_ahead_filled_ = 0;
    resume_reading(); // a reader stopped by body bytes read ahead
    asio::steady_timer linger(socket_.get_executor(), linger_time);
    auto wait_read_closed = [this]() -> asio::awaitable<void> {
      while (!read_closed_ && !closed_)
        co_await changed_.wait();
    };
    co_await (wait_read_closed() || linger.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  close_now();
}

} // namespace

std::function<void()> start_http1(asio::ip::tcp::socket socket, std::string already_read,
                                  std::shared_ptr<const Handler> handler,
                                  std::shared_ptr<DrainSignal> drain, Http1Options options,
                                  std::function<void()> ended) {
  // Responses are written whole per piece; waiting for the peer's delayed ACK would add
  // tens of milliseconds to every answer.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(handler),
                                                 std::move(drain), options, std::move(ended));
  connection->start(std::move(already_read));
  return [weak = std::weak_ptr<Connection>(connection)] {
    if (auto held = weak.lock())
      held->stop();
  };
}

} // namespace ostrel::http
