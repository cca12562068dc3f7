/*
 * Serves the RouterGateway's two bidirectional gRPC methods over the HTTP layer. call dispatches
 * by exact path. serve_route refuses compressed requests, turns the request body into a decoded
 * message stream and, for ConnectSlot, asks the service to admit the call and may park it until
 * its first message arrives. answer_call then runs the operation and streams its encoded result
 * back. Large Data bytes travel in a buffer of their own, and spent buffers go back for reuse.
 */
#include "proto/router_gateway_server.hpp"

#include "lib/h2/piece_buffers.hpp"
#include "lib/http/routes.hpp"
#include "proto/codec.hpp"
#include "proto/first_message_wait.hpp"
#include "proto/grpc/server_call.hpp"
#include "proto/grpc/status_fields.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace asio = boost::asio;

namespace ostrel::proto {
namespace {

// Lead bytes 0xC2–0xDF, 0xE0–0xEF and 0xF0–0xF4 take 1, 2 or 3 continuation bytes (10xxxxxx).
// 0xC0, 0xC1, stray continuations and 0xF5 upward are refused outright.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    // The lead byte and its extras must all fit. For 0xC3 0xA9, i=0 and extra=1 give 1 < 2, so it
    // passes; for 0xC3 alone, 1 >= 1 fails.
    if (extra > 0 && i + extra >= text.size())
      return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
        return false;
    }
    i += extra + 1;
  }
  return true;
}

// Bytes that are not UTF-8 are shown escaped, as b"..." with \xNN for the others.
std::string shown(std::string_view value) {
  if (valid_utf8(value))
    return std::string(value);
  // For the bytes g, z, 0xFF the result is b"gz\xff". Quotes and backslashes get a backslash so
  // that the shown form stays unambiguous.
  std::string out = "b\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out.push_back('"');
  return out;
}

// A SlotFrame whose Data bytes the splitter put in `tail` is built from the head's fields, with
// those bytes moved in. Every other message is decoded from `head`. Either way the head buffer
// goes back to the spares afterwards.
template <class In> Decoded<In> decode_message(grpc::Message& message) {
  if constexpr (std::is_same_v<In, SlotFrame>) {
    if (!message.tail.empty()) {
      Decoded<SlotFrame> result;
      result.value.emplace(data_frame(message.head, std::move(message.tail)));
      grpc::recycle_message_buffer(std::move(message.head));
      return result;
    }
    auto decoded = decode_frame(std::move(message.head));
    grpc::recycle_message_buffer(std::move(message.head));
    return decoded;
  } else {
    auto decoded = decode<In>(message.head);
    grpc::recycle_message_buffer(std::move(message.head));
    return decoded;
  }
}

// Data bytes that a small buffer could not hold are written from their own buffer (a body
// piece, which goes back to the spares once written), behind the frame's other fields.
constexpr std::size_t kDataApart = h2::SMALL_BUFFER_MAX;

template <class Out> void encode_message(Out& message, grpc::Message& out) {
  if constexpr (std::is_same_v<Out, SlotFrame>) {
    // Only Data longer than a small buffer goes apart; exactly kDataApart bytes are still encoded
    // inline.
    if (auto* data = std::get_if<Data>(&message.payload); data && data->bytes.size() > kDataApart) {
      // A small buffer, which comes back once the fields are written out.
      out.head = grpc::small_message_buffer(message.request_id.size() + 16);
      // Only the fields and the Data length go into the head; the bytes follow from `tail` when
      // the message is written.
      data_frame_fields(message.request_id, data->bytes.size(), out.head);
      out.tail = std::move(data->bytes);
      return;
    }
  }
  out.head = grpc::small_message_buffer(0);
  encode(message, out.head);
  // Copied into the message: a small body's buffer serves the next small message here.
  if constexpr (std::is_same_v<Out, SlotFrame>) {
    if (auto* data = std::get_if<Data>(&message.payload))
      grpc::recycle_message_buffer(std::move(data->bytes));
  }
}

// Calls the operation and answers with its result.
template <class In, class Out, class Operation>
asio::awaitable<void> answer_call(http::Response& response, grpc::ServerCall<In> call,
                                  Operation& operation, std::optional<std::size_t> encode_limit) {
  grpc::CallResult<Out> result = co_await operation(std::move(call));
  // Each outbound message is encoded as it is pulled, under encode_limit.
  auto encoded = grpc::encoded<Out>(
      std::move(result), [](Out& message, grpc::Message& out) { encode_message(message, out); });
  co_await grpc::respond(response, std::move(encoded), encode_limit);
}

// The same once the first message was waited for, on the response kept meanwhile.
template <class In, class Out, class Operation>
asio::awaitable<void> answer_kept(std::shared_ptr<http::Response> response,
                                  grpc::ServerCall<In> call, Operation operation,
                                  std::optional<std::size_t> encode_limit) {
  // This runs detached, so no caller would see an exception; aborting the kept response ends the
  // call instead of leaving it open.
  try {
    co_await answer_call<In, Out>(*response, std::move(call), operation, encode_limit);
  } catch (const std::exception&) {
    response->abort();
  }
}

template <class In, class Out, class Operation>
asio::awaitable<void> serve_route(http::Request& request, http::Response& response,
                                  std::optional<std::size_t> decode_limit,
                                  std::optional<std::size_t> encode_limit, Operation operation,
                                  RouterGateway* admitting = nullptr) {
  // Refused before the body is touched, as a status-only answer.
  if (auto refused = refuse_compression(request.headers)) {
    co_await grpc::respond_status(response, *refused);
    co_return;
  }
  // A data slot's large Data frames land their bytes apart, and keep that buffer as Data.
  constexpr bool slot_frames = std::is_same_v<In, SlotFrame>;
  // Only slot frames get a splitter, so that a Data frame's payload can land in `tail`.
  const grpc::Splitter splitter = slot_frames ? &data_frame_head_size : nullptr;
  grpc::ServerCall<In> call{
      grpc::metadata_from(request.headers),
      grpc::decoded_request<In>(std::move(request.body), decode_limit, splitter,
                                [](grpc::Message& message) { return decode_message<In>(message); }),
      std::nullopt, std::nullopt};
  // The body now belongs to call.messages.
  request.body = nullptr;
  // Only ConnectSlot passes the service as `admitting`; ConnectSupervisor goes straight to
  // answer_call.
  if (admitting != nullptr) {
    const auto admission = admitting->admit_slot(call.metadata);
    if (admission.refusal) {
      co_await grpc::respond_status(response, *admission.refusal);
      co_return;
    }
    if (admission.first_within) {
      // A first message that has already arrived is taken without waiting and passed on in
      // `first`.
      call.first = call.messages->try_next();
      if (!call.first) {
        // With no kept response, or when the wait is not taken up, the call falls through and is
        // answered below as usual.
        auto kept = response.keep();
        if (kept) {
          const auto executor = co_await asio::this_coro::executor;
          auto start = [kept, operation, encode_limit, executor](grpc::ServerCall<In> ready) {
            asio::co_spawn(executor,
                           answer_kept<In, Out>(kept, std::move(ready), operation, encode_limit),
                           asio::detached);
          };
          // When waiting, this coroutine ends now. `start` later receives the call and spawns
          // answer_kept on the same executor, holding `kept` and a copy of the operation.
          const bool waiting = FirstMessageWait<In, decltype(start)>::wait(
              call, start, executor, std::chrono::steady_clock::now() + *admission.first_within);
          if (waiting)
            co_return;
        }
      }
    }
  }
  co_await answer_call<In, Out>(response, std::move(call), operation, encode_limit);
}

} // namespace

// For grpc-encoding gzip the answer is UNIMPLEMENTED with "Content is compressed with `gzip` which
// isn't supported" and grpc-accept-encoding: identity. A value that is not UTF-8 is shown in the
// b"..." form.
std::optional<grpc::Status> refuse_compression(const http::Headers& headers) {
  auto encoding = http::first_header(headers, "grpc-encoding");
  if (!encoding || *encoding == "identity")
    return std::nullopt;
  grpc::Status status = grpc::make_status(
      grpc::Code::Unimplemented,
      fmt::format("Content is compressed with `{}` which isn't supported", shown(*encoding)));
  status.metadata.emplace_back("grpc-accept-encoding", "identity");
  return status;
}

RouterGatewayServer::RouterGatewayServer(std::shared_ptr<RouterGateway> service,
                                         std::optional<std::size_t> decode_limit,
                                         std::optional<std::size_t> encode_limit)
    : service_(std::move(service)), decode_limit_(decode_limit), encode_limit_(encode_limit) {}

namespace {

// gRPC runs over HTTP/2 only: over HTTP/1.x a call would lose its status and its stream.
asio::awaitable<void> refuse_http1(http::Response& response) {
  http::Headers headers;
  headers.push_back(http::Header{std::string("content-type"), std::string("text/plain")});
  // Each write returns false on failure, and the remaining steps are then skipped.
  const bool head_written = co_await response.write_head(505, std::move(headers));
  if (!head_written)
    co_return;
  const bool body_written = co_await response.write_body(std::string(GRPC_NEEDS_HTTP2));
  if (!body_written)
    co_return;
  http::Headers no_trailers;
  co_await response.finish(std::move(no_trailers));
}

} // namespace

asio::awaitable<void> RouterGatewayServer::call(http::Request& request,
                                                http::Response& response) const {
  // Only the two known methods are refused over HTTP/1.x. Any other path gets the unimplemented
  // answer whatever its version.
  const bool method = request.path == CONNECT_SUPERVISOR_PATH || request.path == CONNECT_SLOT_PATH;
  if (method && request.version != http::Version::Http2) {
    co_await refuse_http1(response);
  } else if (request.path == CONNECT_SUPERVISOR_PATH) {
    co_await connect_supervisor_route(request, response);
  } else if (request.path == CONNECT_SLOT_PATH) {
    co_await connect_slot_route(request, response);
  } else {
    co_await unimplemented(request, response);
  }
}

// The service's own coroutines, without one more frame around them: thousands of slots open
// at once.
asio::awaitable<grpc::CallResult<SupervisorAck>>
RouterGatewayServer::connect_supervisor_call(grpc::ServerCall<SupervisorStatus> call) const {
  return service_->connect_supervisor(std::move(call));
}

asio::awaitable<grpc::CallResult<SlotFrame>>
RouterGatewayServer::connect_slot_call(grpc::ServerCall<SlotFrame> call) const {
  return service_->connect_slot(std::move(call));
}

asio::awaitable<void>
RouterGatewayServer::connect_supervisor_route(http::Request& request,
                                              http::Response& response) const {
  co_await serve_route<SupervisorStatus, SupervisorAck>(
      request, response, decode_limit_, encode_limit_,
      [this](grpc::ServerCall<SupervisorStatus> call) {
        return connect_supervisor_call(std::move(call));
      });
}

asio::awaitable<void> RouterGatewayServer::connect_slot_route(http::Request& request,
                                                              http::Response& response) const {
  co_await serve_route<SlotFrame, SlotFrame>(
      request, response, decode_limit_, encode_limit_,
      [this](grpc::ServerCall<SlotFrame> call) { return connect_slot_call(std::move(call)); },
      service_.get());
}

// The status sits in the headers of an HTTP 200 answer, so the client reads an UNIMPLEMENTED
// trailers-only response.
asio::awaitable<void> RouterGatewayServer::unimplemented(http::Request&, http::Response& response) {
  http::Headers headers;
  headers.push_back(http::Header{std::string("grpc-status"), std::string("12")});
  headers.push_back(
      http::Header{std::string("content-type"), std::string(grpc::GRPC_CONTENT_TYPE)});
  co_await response.write_head(200, std::move(headers), true);
}

void mount_gateway(http::Routes& routes, std::shared_ptr<RouterGateway> service) {
  // Built once; the route closure holds the shared server, and with it the service, for as long as
  // the route keeps it.
  auto server = std::make_shared<const RouterGatewayServer>(std::move(service), GRPC_MESSAGE_LIMIT,
                                                            GRPC_MESSAGE_LIMIT);
  routes.add_prefix(std::string(ROUTER_GATEWAY_PREFIX),
                    [server](http::Request& request, http::Response& response) {
                      return server->call(request, response);
                    });
  // The fallback is the static unimplemented, which needs no server instance.
  routes.set_fallback(&RouterGatewayServer::unimplemented);
}

} // namespace ostrel::proto
