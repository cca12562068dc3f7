#include "router/http/body_pump.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <random>

namespace ostrel::router::http {

namespace asio = boost::asio;
using ostrel::http::BodyChunk;

namespace {

struct SlotClosed {};
using Next = std::variant<SlotClosed, BodyChunk>;

// The first of: the slot's close signal, the next body chunk (trailers are never returned
// by the body). Which is tried first alternates at random, so neither can starve. The chunk
// wins almost every race: the close wait that loses returns instead of throwing, and only a
// cancellation of the select itself ends it with an exception.
asio::awaitable<Next> select(pool::CloseWatch& close, ostrel::http::RequestBody& body) {
  using namespace asio::experimental::awaitable_operators;
  thread_local std::minstd_rand random{std::random_device{}()};
  auto closed = close.changed_unless_cancelled();
  auto chunk = body.read(proto::MAX_DATA_FRAME_BYTES);
  std::optional<bool> close_seen;
  if (random() & 1) {
    auto first = co_await (std::move(closed) || std::move(chunk));
    if (first.index() == 1)
      co_return std::get<1>(std::move(first));
    close_seen = std::get<0>(first);
  } else {
    auto first = co_await (std::move(chunk) || std::move(closed));
    if (first.index() == 0)
      co_return std::get<0>(std::move(first));
    close_seen = std::get<1>(first);
  }
  if (!close_seen)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return SlotClosed{};
}

} // namespace

asio::awaitable<PumpResult> pump_request_body(std::optional<std::uint64_t> declared,
                                              std::shared_ptr<pool::DataSlot> slot,
                                              std::shared_ptr<RequestTrace> trace,
                                              ostrel::http::RequestBody& body, std::uint64_t limit,
                                              std::vector<BodyChunk> already) {
  auto close = slot->watch_close();
  std::uint64_t total = 0;
  std::size_t next_already = 0;
  for (;;) {
    // What is already buffered goes without a race against the close.
    std::optional<BodyChunk> ready;
    if (next_already < already.size())
      ready = std::move(already[next_already++]);
    else if (!slot->is_closed())
      ready = body.try_read(proto::MAX_DATA_FRAME_BYTES);
    Next next{SlotClosed{}};
    if (ready) {
      next = std::move(*ready);
    } else {
      next = co_await select(close, body);
    }
    if (std::holds_alternative<SlotClosed>(next))
      co_return ForwardError::body_tunnel();
    BodyChunk& chunk = std::get<BodyChunk>(next);
    switch (chunk.kind) {
    case BodyChunk::Kind::Error:
      co_return ForwardError::client_body();
    case BodyChunk::Kind::Data: {
      const std::uint64_t length = chunk.bytes.size();
      if (length > std::numeric_limits<std::uint64_t>::max() - total || total + length > limit) {
        co_return ForwardError::too_large();
      }
      total += length;
      // Reads are capped at one frame, so a chunk normally moves into its frame whole.
      const std::size_t size = chunk.bytes.size();
      std::size_t offset = 0;
      while (offset < size) {
        const std::size_t piece = std::min(size - offset, proto::MAX_DATA_FRAME_BYTES);
        std::string bytes =
            piece == size ? std::move(chunk.bytes) : chunk.bytes.substr(offset, piece);
        offset += piece;
        proto::SlotFrame frame{trace->request_id(), proto::Data{std::move(bytes)}};
        auto status = co_await slot->send(std::move(frame));
        if (!status.ok())
          co_return ForwardError::body_tunnel();
        trace->add_request_bytes(piece);
      }
      break;
    }
    case BodyChunk::Kind::End: {
      if (declared && *declared != total) {
        co_return ForwardError::invalid_request(ForwardError::length_mismatch);
      }
      proto::SlotFrame end{trace->request_id(), proto::BodyEnd{}};
      auto status = co_await slot->send(std::move(end));
      if (!status.ok())
        co_return ForwardError::body_tunnel();
      co_return std::nullopt;
    }
    }
  }
}

} // namespace ostrel::router::http
