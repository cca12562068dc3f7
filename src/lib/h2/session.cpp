#include "lib/h2/session.hpp"

#include "lib/h2/piece_buffers.hpp"
#include "lib/spare_blocks.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace ostrel::h2 {

// The callbacks' window into the session; they only record and queue.
struct SessionAccess {
  static Events& events(Session& s) { return s.events_; }
  static Session::Incoming& incoming(Session& s, std::int32_t id) { return s.incoming_[id]; }
  static Session::Incoming take_incoming(Session& s, std::int32_t id) {
    auto it = s.incoming_.find(id);
    if (it == s.incoming_.end())
      return {};
    Session::Incoming incoming = std::move(it->second);
    s.incoming_.erase(it);
    return incoming;
  }
  static std::size_t header_list_limit(const Session& s) { return s.header_list_limit_; }
  static void received_data(Session& s, std::size_t length) { s.unconsumed_connection_ += length; }
  static void closed(Session& s, std::int32_t id) {
    s.incoming_.erase(id);
    auto it = s.outbound_.find(id);
    if (it != s.outbound_.end()) {
      s.drop(it->second);
      s.outbound_.erase(it);
    }
  }
  static Session::Outbound* outbound(Session& s, std::int32_t id) { return s.outbound(id); }
  static Output* filling(Session& s) { return s.filling_; }
  static void copy(Output& out, const char* data, std::size_t size) { out.copy(data, size); }
  static void take(Session& s, Session::Outbound& out, std::size_t length) { s.take(out, length); }
  // True when the output is full: nghttp2 is then asked to return from its send.
  static bool pause_if_full(Session& s) {
    if (s.filling_->size() < s.fill_limit_)
      return false;
    s.paused_ = true;
    return true;
  }
  static void trailers_due(Session& s, std::int32_t id) { s.trailers_due_.push_back(id); }
};

namespace {

// A header list this many times the bound is reset rather than answered.
constexpr std::size_t OVERSIZED_RESET_FACTOR = 4;
// Body chunks shorter than this are copied into the output: an entry of the gather list
// costs more than the copy, and a short string's bytes may sit inside the string object,
// which moves.
constexpr std::size_t VIEW_MIN = 1024;
constexpr std::size_t FRAME_HEADER = 9;
// DATA frames sent are as long as the peer allows, up to a whole body piece with its message
// framing: the work per frame (a callback, a header, an entry of the gather list) is then
// done once per piece.
constexpr std::size_t DEFAULT_FRAME = 16384;
constexpr std::size_t LONGEST_FRAME = PIECE_BUFFER_BYTES + 1024;

Session& self(void* user_data) {
  return *static_cast<Session*>(user_data);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  try {
    SessionAccess::incoming(self(user_data), frame->hd.stream_id) = {};
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user_data) {
  try {
    Session& s = self(user_data);
    auto& incoming = SessionAccess::incoming(s, frame->hd.stream_id);
    // Counted as the fields come out of the decoder: a small block that refers to the
    // dynamic table again and again must not be kept whole.
    incoming.size += namelen + valuelen + 32;
    const std::size_t limit = SessionAccess::header_list_limit(s);
    if (incoming.oversized) {
      // Far past the bound the stream is reset instead of answered: nghttp2 then decodes
      // the rest of the block without checking each field, which would cost more than the
      // bytes that carry it.
      return incoming.size > OVERSIZED_RESET_FACTOR * limit ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE
                                                            : 0;
    }
    if (limit != 0 && incoming.size > limit) {
      incoming.oversized = true;
      Headers().swap(incoming.headers);
      return 0;
    }
    if (incoming.headers.empty())
      incoming.headers.reserve(8);
    // Built where it stays: a field moved into the list would cost its strings' moves.
    auto& field = incoming.headers.emplace_back();
    field.name.assign(reinterpret_cast<const char*>(name), namelen);
    field.value.assign(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  try {
    Session& s = self(user_data);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto incoming = SessionAccess::take_incoming(s, frame->hd.stream_id);
      if (incoming.oversized) {
        SessionAccess::events(s).on_oversized_headers(frame->hd.stream_id, end_stream);
      } else {
        SessionAccess::events(s).on_headers(frame->hd.stream_id, std::move(incoming.headers),
                                            end_stream);
      }
      break;
    }
    case NGHTTP2_DATA:
      if (end_stream)
        SessionAccess::events(s).on_remote_end(frame->hd.stream_id);
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0)
        SessionAccess::events(s).on_ping_ack();
      break;
    case NGHTTP2_GOAWAY:
      SessionAccess::events(s).on_goaway(frame->goaway.error_code);
      break;
    default:
      break;
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                       const std::uint8_t* data, std::size_t len, void* user_data) {
  try {
    Session& s = self(user_data);
    SessionAccess::received_data(s, len);
    SessionAccess::events(s).on_data(stream_id,
                                     std::string_view(reinterpret_cast<const char*>(data), len));
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                    void* user_data) {
  try {
    Session& s = self(user_data);
    SessionAccess::closed(s, stream_id);
    SessionAccess::events(s).on_stream_close(stream_id, error_code);
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* /*buf*/,
                  std::size_t length, std::uint32_t* data_flags, nghttp2_data_source*,
                  void* user_data) {
  try {
    Session& s = self(user_data);
    auto* out = SessionAccess::outbound(s, stream_id);
    if (out == nullptr)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // Nothing is copied here: `send_data` puts views of the pieces in the output.
    const std::size_t n = std::min(out->pending, length);
    if (n == out->pending) {
      if (out->eof) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        out->finished = true;
        if (!out->trailers.empty()) {
          // Trailers are submitted once this send returns, never from inside the callback.
          *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          SessionAccess::trailers_due(s, stream_id);
        }
      } else if (n == 0) {
        out->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      } else {
        // All that is queued: the provider lets go with this frame (an idle stream keeps
        // no item of nghttp2's), and the next write submits it again.
        *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        out->attached = false;
      }
    }
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

ssize_t data_frame_length(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                          std::int32_t /*session_window*/, std::int32_t /*stream_window*/,
                          std::uint32_t remote_max_frame_size, void* user_data) {
  // nghttp2 caps the length by the windows; a short body asks for no more than the default.
  const auto* out = SessionAccess::outbound(self(user_data), stream_id);
  const std::size_t pending = out == nullptr ? 0 : out->pending;
  const std::size_t longest = std::min<std::size_t>(remote_max_frame_size, LONGEST_FRAME);
  return static_cast<ssize_t>(std::max(DEFAULT_FRAME, std::min(pending, longest)));
}

// The DATA frame that `read_body` sized: its header, then the body bytes as views.
int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
              std::size_t length, nghttp2_data_source*, void* user_data) {
  try {
    Session& s = self(user_data);
    Output* output = SessionAccess::filling(s);
    if (output == nullptr)
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    const std::int32_t stream_id = frame->hd.stream_id;
    auto* out = SessionAccess::outbound(s, stream_id);
    if (out == nullptr || out->pending < length)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    SessionAccess::copy(*output, reinterpret_cast<const char*>(framehd), FRAME_HEADER);
    const std::size_t padlen = frame->data.padlen;
    if (padlen > 0) {
      const char pad_length = static_cast<char>(padlen - 1);
      SessionAccess::copy(*output, &pad_length, 1);
    }
    SessionAccess::take(s, *out, length);
    if (padlen > 1) {
      static constexpr char zeros[256] = {};
      SessionAccess::copy(*output, zeros, padlen - 1);
    }
    if (length > 0)
      SessionAccess::events(s).on_output_taken(stream_id);
    return SessionAccess::pause_if_full(s) ? NGHTTP2_ERR_PAUSE : 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
};
struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

// nghttp2's blocks for streams, frames and header fields come from the thread's spare
// blocks, as the rest of a request's do. Each carries its size in front: nghttp2 frees
// without one.
constexpr std::size_t kSizeRoom = alignof(std::max_align_t);

void* spare_malloc(std::size_t size, void*) {
  try {
    auto* block = static_cast<std::byte*>(lib::SpareBlocks::take(size + kSizeRoom));
    std::memcpy(block, &size, sizeof size);
    return block + kSizeRoom;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::size_t spare_size(void* pointer) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<std::byte*>(pointer) - kSizeRoom, sizeof size);
  return size;
}

void spare_free(void* pointer, void*) {
  if (pointer != nullptr)
    lib::SpareBlocks::give(static_cast<std::byte*>(pointer) - kSizeRoom,
                           spare_size(pointer) + kSizeRoom);
}

void* spare_calloc(std::size_t count, std::size_t size, void* user_data) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
    return nullptr;
  void* block = spare_malloc(count * size, user_data);
  if (block != nullptr)
    std::memset(block, 0, count * size);
  return block;
}

void* spare_realloc(void* pointer, std::size_t size, void* user_data) {
  if (pointer == nullptr)
    return spare_malloc(size, user_data);
  void* moved = spare_malloc(size, user_data);
  if (moved == nullptr)
    return nullptr;
  std::memcpy(moved, pointer, std::min(size, spare_size(pointer)));
  spare_free(pointer, user_data);
  return moved;
}

using NameValues = std::vector<nghttp2_nv, lib::SpareAllocator<nghttp2_nv>>;

nghttp2_nv name_value(std::string_view name, std::string_view value) {
  // A request id is new in every message: a place in the compression table would only push
  // out entries that do repeat.
  const std::uint8_t flags =
      name == "x-request-id" ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
  // nghttp2 copies names and values during submit; the casts only satisfy its C signature.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), flags};
}

// `headers`, after a ":status" field when `status` is not empty.
NameValues to_nv(const Headers& headers, std::string_view status = {}) {
  NameValues nv;
  nv.reserve(headers.size() + 1);
  if (!status.empty())
    nv.push_back(name_value(":status", status));
  for (const auto& h : headers)
    nv.push_back(name_value(h.name, h.value));
  return nv;
}

} // namespace

Session::Session(Role role, Events& events, const Settings& settings)
    : events_(events), header_list_limit_(settings.max_header_list_size) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0)
    throw std::bad_alloc();
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(raw_callbacks, send_data);
  nghttp2_session_callbacks_set_data_source_read_length_callback(raw_callbacks, data_frame_length);

  nghttp2_option* raw_option = nullptr;
  if (nghttp2_option_new(&raw_option) != 0)
    throw std::bad_alloc();
  std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  nghttp2_option_set_no_auto_window_update(raw_option, 1);
  // Values with surrounding blanks reach the handlers, which refuse them with their own
  // answer (a bearer token with a trailing space is UNAUTHENTICATED, not a stream reset).
  if (role == Role::Server)
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(raw_option, 1);

  nghttp2_mem memory{nullptr, spare_malloc, spare_free, spare_calloc, spare_realloc};
  nghttp2_session* raw = nullptr;
  const int rv = role == Role::Server
                     ? nghttp2_session_server_new3(&raw, raw_callbacks, this, raw_option, &memory)
                     : nghttp2_session_client_new3(&raw, raw_callbacks, this, raw_option, &memory);
  if (rv != 0)
    throw std::bad_alloc();
  session_.reset(raw);

  std::vector<nghttp2_settings_entry> entries{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window},
  };
  // A server must not send ENABLE_PUSH; a client turns push off.
  if (role == Role::Client)
    entries.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  if (settings.max_header_list_size != 0)
    entries.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.max_header_list_size});
  if (settings.max_frame_size > DEFAULT_FRAME)
    entries.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings.max_frame_size});
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
  nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(settings.connection_window));
}

Session::~Session() = default;

bool Session::receive(std::string_view bytes) {
  if (failed_)
    return false;
  const ssize_t rv = nghttp2_session_mem_recv(
      session_.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    failed_ = true;
    return false;
  }
  if (unconsumed_connection_ > 0) {
    nghttp2_session_consume_connection(session_.get(), unconsumed_connection_);
    unconsumed_connection_ = 0;
  }
  return true;
}

void Output::clear() {
  frames_.clear();
  spans_.clear();
  buffers_.clear();
  size_ = 0;
}

void Output::copy(const char* data, std::size_t size) {
  if (size == 0)
    return;
  if (!spans_.empty() && spans_.back().data == nullptr)
    spans_.back().size += size; // the last span ends where `frames_` ends
  else
    spans_.push_back(Span{nullptr, frames_.size(), size});
  frames_.append(data, size);
  size_ += size;
}

void Output::view(const char* data, std::size_t size) {
  spans_.push_back(Span{data, 0, size});
  size_ += size;
}

void Output::seal() {
  buffers_.clear();
  buffers_.reserve(spans_.size());
  for (const auto& span : spans_)
    buffers_.emplace_back(span.data != nullptr ? span.data : frames_.data() + span.offset,
                          span.size);
}

bool Session::send(Output& out, std::size_t max_bytes) {
  out.clear();
  if (failed_)
    return false;
  filling_ = &out;
  fill_limit_ = max_bytes;
  bool ok = true;
  while (out.size() < max_bytes) {
    paused_ = false;
    const std::uint8_t* data = nullptr;
    // DATA frames reach the output from `send_data` during this call, before the frame it
    // returns, which is their order on the wire.
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      failed_ = true;
      ok = false;
      break;
    }
    const bool had_trailers = !trailers_due_.empty() || !data_due_.empty();
    submit_due_trailers();
    submit_due_data();
    if (n == 0) {
      if (!had_trailers && !paused_)
        break;
      continue;
    }
    out.copy(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  filling_ = nullptr;
  out.seal();
  in_flight_ = !out.empty();
  return ok;
}

void Session::sent() {
  in_flight_ = false;
  for (auto& piece : kept_)
    spare_piece_buffer(std::move(piece));
  kept_.clear();
}

void Session::take(Outbound& out, std::size_t length) {
  Output& output = *filling_;
  while (length > 0 && out.head < out.pieces.size()) {
    std::string& piece = out.pieces[out.head];
    const std::size_t n = std::min(piece.size() - out.offset, length);
    const char* data = piece.data() + out.offset;
    if (n < VIEW_MIN)
      output.copy(data, n);
    else
      output.view(data, n);
    out.offset += n;
    out.pending -= n;
    length -= n;
    if (out.offset == piece.size()) {
      // Views stay valid across the move: a piece this long lives in a heap block, which a
      // moved std::string takes along.
      // A shorter one was copied whole: its buffer serves the next small piece at once.
      if (piece.size() >= VIEW_MIN)
        kept_.push_back(std::move(piece));
      else
        spare_piece_buffer(std::move(piece));
      std::string().swap(piece);
      ++out.head;
      out.offset = 0;
    }
  }
  if (out.head == out.pieces.size()) {
    out.pieces.clear();
    out.head = 0;
  } else if (out.head >= 32) {
    out.pieces.erase(out.pieces.begin(),
                     out.pieces.begin() + static_cast<std::ptrdiff_t>(out.head));
    out.head = 0;
  }
}

// A closing stream's piece that an output still refers to lives on until that write ends.
void Session::drop(Outbound& out) {
  if ((in_flight_ || filling_ != nullptr) && out.offset > 0 && out.head < out.pieces.size())
    kept_.push_back(std::move(out.pieces[out.head]));
}

void Session::submit_due_trailers() {
  auto due = std::move(trailers_due_);
  trailers_due_.clear();
  for (auto id : due) {
    auto* out = outbound(id);
    if (out == nullptr)
      continue;
    auto nv = to_nv(out->trailers);
    nghttp2_submit_trailer(session_.get(), id, nv.data(), nv.size());
    out->trailers.clear();
  }
}

void Session::submit_due_data() {
  auto due = std::move(data_due_);
  data_due_.clear();
  for (auto id : due) {
    if (auto* out = outbound(id))
      attach(id, *out);
  }
}

bool Session::want_read() const {
  return !failed_ && nghttp2_session_want_read(session_.get());
}
bool Session::want_write() const {
  return !failed_ && nghttp2_session_want_write(session_.get());
}

nghttp2_data_provider Session::provider() {
  nghttp2_data_provider prd{};
  prd.source.ptr = nullptr;
  prd.read_callback = read_body;
  return prd;
}

bool Session::submit_response(std::int32_t stream_id, unsigned status, const Headers& headers,
                              bool end_stream) {
  char digits[10];
  const auto digits_end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  auto nv = to_nv(headers, std::string_view(digits, digits_end - digits));
  // A body's provider is submitted with its first bytes (`attach`).
  const int rv =
      end_stream ? nghttp2_submit_response(session_.get(), stream_id, nv.data(), nv.size(), nullptr)
                 : nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, stream_id, nullptr,
                                          nv.data(), nv.size(), nullptr);
  if (rv != 0)
    return false;
  if (!end_stream)
    outbound_[stream_id];
  return true;
}

std::int32_t Session::submit_request(const Headers& headers, bool end_stream) {
  auto nv = to_nv(headers);
  // The stream exists only once its HEADERS go: its provider comes with them.
  auto prd = provider();
  const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nv.data(), nv.size(),
                                                 end_stream ? nullptr : &prd, nullptr);
  if (id > 0 && !end_stream)
    outbound_[id].attached = true;
  return id;
}

Session::Outbound* Session::outbound(std::int32_t stream_id) {
  auto it = outbound_.find(stream_id);
  return it == outbound_.end() ? nullptr : &it->second;
}

const Session::Outbound* Session::outbound(std::int32_t stream_id) const {
  auto it = outbound_.find(stream_id);
  return it == outbound_.end() ? nullptr : &it->second;
}

void Session::attach(std::int32_t stream_id, Outbound& out) {
  if (out.attached) {
    if (out.deferred) {
      out.deferred = false;
      nghttp2_session_resume_data(session_.get(), stream_id);
    }
    return;
  }
  out.attached = true;
  auto prd = provider();
  // The provider that let go is still nghttp2's until its last frame has gone: then once
  // this send is over.
  if (nghttp2_submit_data(session_.get(), NGHTTP2_FLAG_END_STREAM, stream_id, &prd) ==
      NGHTTP2_ERR_DATA_EXIST)
    data_due_.push_back(stream_id);
}

bool Session::write_data(std::int32_t stream_id, std::string_view bytes) {
  return write_owned(stream_id, std::string(bytes));
}

bool Session::write_owned(std::int32_t stream_id, std::string bytes) {
  auto* out = outbound(stream_id);
  if (out == nullptr || out->eof)
    return false;
  if (!bytes.empty()) {
    out->pending += bytes.size();
    out->pieces.push_back(std::move(bytes));
  }
  attach(stream_id, *out);
  return true;
}

bool Session::end_data(std::int32_t stream_id, Headers trailers) {
  auto* out = outbound(stream_id);
  if (out == nullptr || out->eof)
    return false;
  out->eof = true;
  out->trailers = std::move(trailers);
  attach(stream_id, *out);
  return true;
}

std::size_t Session::pending_output(std::int32_t stream_id) const {
  const auto* out = outbound(stream_id);
  return out == nullptr ? 0 : out->pending;
}

bool Session::output_finished(std::int32_t stream_id) const {
  const auto* out = outbound(stream_id);
  return out == nullptr || (out->finished && out->trailers.empty());
}

bool Session::local_closed(std::int32_t stream_id) const {
  return nghttp2_session_get_stream_local_close(session_.get(), stream_id) != 0;
}

void Session::consume(std::int32_t stream_id, std::size_t bytes) {
  if (bytes > 0)
    nghttp2_session_consume_stream(session_.get(), stream_id, bytes);
}

void Session::reset(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code);
}

bool Session::stream_open(std::int32_t stream_id) const {
  return nghttp2_session_find_stream(session_.get(), stream_id) != nullptr;
}

void Session::ping() {
  nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr);
}

void Session::goaway() {
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

void Session::terminate(std::uint32_t error_code) {
  nghttp2_session_terminate_session(session_.get(), error_code);
}

} // namespace ostrel::h2
