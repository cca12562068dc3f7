/*
 * Opens a gRPC call as one HTTP/2 stream and carries it to its end: start() sends the request
 * headers, send() frames each message, and read() cuts incoming DATA events into messages with a
 * Deframer and turns header blocks, an end or a reset into a Status. That status is kept in
 * final_, which send(), finish_sending(), read() and the destructor all check: once it is set,
 * send() returns false, read() returns it every time, and the stream is no longer sent to or
 * reset.
 */
#include "proto/grpc/client_call.hpp"

#include "lib/node_id.hpp"
#include "proto/grpc/status_fields.hpp"

#include <array>

namespace ostrel::grpc {

std::string_view code_name(Code code) {
  static constexpr std::array<std::string_view, 17> names = {"OK",
                                                             "CANCELLED",
                                                             "UNKNOWN",
                                                             "INVALID_ARGUMENT",
                                                             "DEADLINE_EXCEEDED",
                                                             "NOT_FOUND",
                                                             "ALREADY_EXISTS",
                                                             "PERMISSION_DENIED",
                                                             "RESOURCE_EXHAUSTED",
                                                             "FAILED_PRECONDITION",
                                                             "ABORTED",
                                                             "OUT_OF_RANGE",
                                                             "UNIMPLEMENTED",
                                                             "INTERNAL",
                                                             "UNAVAILABLE",
                                                             "DATA_LOSS",
                                                             "UNAUTHENTICATED"};
  // The table follows the code's numeric value; any value from 17 up gives "UNKNOWN", as does an
  // out-of-table code in describe().
  const auto index = static_cast<std::size_t>(code);
  return index < names.size() ? names[index] : "UNKNOWN";
}

std::string describe(const Status& status) {
  std::string text(code_name(status.code));
  text += ": ";
  // The message may come from the peer: quoted and escaped, never raw.
  text += lib::debug_quoted(status.message);
  return text;
}

std::variant<ClientCall, Status> ClientCall::start(std::shared_ptr<h2::ClientConnection> connection,
                                                   const CallTarget& target,
                                                   const Metadata& metadata) {
  // The pseudo-headers come before the metadata, as HTTP/2 requires of a header block.
  http::Headers headers = {
      {":method", "POST"},
      {":scheme", target.scheme},
      {":path", target.path},
      {":authority", target.authority},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
  };
  for (const auto& [name, value] : metadata)
    headers.push_back({name, value});
  if (!connection->alive())
    return make_status(Code::Unknown, "Service was not ready: " + connection->failure());
  const std::int32_t id = connection->open_stream(headers);
  // A stream id of 0 or below means the connection refused the stream.
  if (id <= 0)
    return make_status(Code::Unknown, "Service was not ready: the connection takes no new stream");
  return ClientCall(std::move(connection), id);
}

ClientCall::~ClientCall() {
  // A moved-from call has a null connection_ and resets nothing; a live call that never reached
  // its status resets its stream rather than leaving it open.
  if (connection_ && !final_)
    connection_->reset_stream(stream_id_);
}

boost::asio::awaitable<bool> ClientCall::send(std::string_view message) {
  if (final_)
    co_return false;
  std::string framed;
  append_message(framed, message);
  co_return co_await connection_->write(stream_id_, std::move(framed));
}

void ClientCall::finish_sending() {
  if (!final_)
    connection_->end_stream(stream_id_);
}

// Only the first header block is checked for :status. A 200 without END_STREAM is the response
// head and yields nothing. A 200 with END_STREAM is a trailers-only answer and falls through.
// Every later block is read as trailers.
std::optional<Status> ClientCall::take_headers(const h2::StreamEvent& event) {
  if (!headers_seen_) {
    headers_seen_ = true;
    const auto status_text = http::first_header(event.headers, ":status");
    if (!status_text || *status_text != "200") {
      const std::string code = status_text ? std::string(*status_text) : "none";
      // A gRPC status in such an answer still wins over the HTTP one.
      if (auto status = parse_status(event.headers))
        return status;
      return make_status(Code::Unknown, "HTTP status " + code + " instead of 200");
    }
    if (!event.end_stream)
      return std::nullopt;
    // Trailers-only answer.
  }
  if (auto status = parse_status(event.headers))
    return status;
  return make_status(Code::Internal, "the answer carries no valid grpc-status");
}

boost::asio::awaitable<std::variant<std::string, Status>> ClientCall::read() {
  for (;;) {
    // The loop stops once a message is ready, because feed() then takes 0 bytes, or once the
    // deframer has failed. Bytes after that message stay in inbound_ from inbound_offset_ for the
    // next read().
    while (inbound_offset_ < inbound_.size() && !deframer_.error()) {
      const std::size_t taken = deframer_.feed(std::string_view(inbound_).substr(inbound_offset_));
      if (taken == 0)
        break;
      inbound_offset_ += taken;
    }
    if (inbound_offset_ == inbound_.size()) {
      inbound_.clear();
      inbound_offset_ = 0;
    }
    // A complete message is returned before final_ is checked, so messages that arrived before the
    // trailers are still delivered.
    if (auto message = deframer_.take())
      co_return std::move(*message);
    // A refused prefix, such as one over the 4 MiB limit, becomes the call's status, and the
    // stream is reset because its remaining bytes cannot be framed.
    if (deframer_.error() && !final_) {
      final_ = *deframer_.error();
      connection_->reset_stream(stream_id_);
    }
    if (final_)
      co_return *final_;
    h2::StreamEvent event = co_await connection_->next_event(stream_id_);
    switch (event.kind) {
    case h2::StreamEvent::Kind::HeaderBlock:
      if (auto status = take_headers(event))
        final_ = std::move(*status);
      else if (event.end_stream)
        final_ = make_status(Code::Internal, "the answer carries no valid grpc-status");
      break;
    case h2::StreamEvent::Kind::Data:
      // Nothing left over from earlier data: the event's bytes are taken as they are.
      if (inbound_.empty())
        inbound_.swap(event.data);
      else
        inbound_.append(event.data);
      break;
    case h2::StreamEvent::Kind::End:
      // END_STREAM on a data frame leaves no trailers, so there is no status to read.
      final_ = make_status(Code::Internal, "the stream ended without a status");
      break;
    case h2::StreamEvent::Kind::Closed:
      // A lost connection reports the connection's own failure text. A peer reset with error 8,
      // for example, reads "stream reset by peer (HTTP/2 error 8)".
      if (event.connection_lost)
        final_ = make_status(Code::Unavailable, connection_->failure());
      else if (event.error != 0)
        final_ = make_status(Code::Unavailable, "stream reset by peer (HTTP/2 error " +
                                                    std::to_string(event.error) + ")");
      else
        final_ = make_status(Code::Internal, "the stream ended without a status");
      break;
    }
  }
}

} // namespace ostrel::grpc
