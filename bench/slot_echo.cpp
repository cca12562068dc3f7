#include "slot_echo.hpp"

#include "lib/uuid.hpp"
#include "proto/codec.hpp"
#include "proto/grpc/client_call.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <variant>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace ostrel::bench {
namespace {

constexpr std::string_view kSupervisorPath = "/ostrel.gateway.v1.RouterGateway/ConnectSupervisor";
constexpr std::string_view kSlotPath = "/ostrel.gateway.v1.RouterGateway/ConnectSlot";

// Payload keys of a SlotFrame (field number << 3 | LEN).
constexpr unsigned char kRequestHeadKey = 0x1A;
constexpr unsigned char kDataKey = 0x22;
constexpr unsigned char kEndKey = 0x2A;
constexpr unsigned char kCancelKey = 0x3A;
constexpr unsigned char kReadyKey = 0x42;

// A few failure lines are enough to see what went wrong; thousands of slots would flood.
std::atomic<int> failure_lines{0};
void note_failure(const std::string& what) {
  if (failure_lines.fetch_add(1) < 20)
    std::fprintf(stderr, "bench adapter: %s\n", what.c_str());
}

awaitable<void> pause(asio::steady_timer& timer, std::chrono::milliseconds delay) {
  timer.expires_after(delay);
  co_await timer.async_wait(asio::as_tuple(use_awaitable));
}

h2::ClientOptions client_options() {
  h2::ClientOptions options;
  options.connect_timeout = 2s;
  return options;
}

// Null while the router does not answer.
awaitable<std::shared_ptr<h2::ClientConnection>> dial(asio::any_io_executor executor,
                                                      const Options& options) {
  try {
    co_return co_await h2::ClientConnection::connect(executor, options.endpoint, client_options());
  } catch (const std::exception&) {
    co_return nullptr;
  }
}

grpc::CallTarget call_target(const Options& options, std::string_view path) {
  return grpc::CallTarget{options.endpoint.tls ? "https" : "http", options.authority,
                          std::string(path)};
}

grpc::Metadata call_metadata(const Options& options) {
  grpc::Metadata metadata;
  if (options.token)
    metadata.emplace_back("authorization", "Bearer " + *options.token);
  return metadata;
}

bool read_varint(std::string_view bytes, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && pos < bytes.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[pos++]);
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80u) == 0)
      return true;
  }
  return false;
}

// The router writes a frame as its request id, then one payload field. Reading just that
// layout lets data and end frames go back as they came, without a decode and a re-encode:
// an echoed frame is byte for byte the frame received.
struct Peeked {
  unsigned char key = 0; // 0: some other layout
  std::string_view request_id;
};

Peeked peek(std::string_view frame) {
  std::size_t pos = 0;
  Peeked out;
  if (pos < frame.size() && static_cast<unsigned char>(frame[pos]) == 0x0A) {
    ++pos;
    std::uint64_t length = 0;
    if (!read_varint(frame, pos, length) || length > frame.size() - pos)
      return {};
    out.request_id = frame.substr(pos, length);
    pos += length;
  }
  if (pos >= frame.size())
    return {};
  const auto key = static_cast<unsigned char>(frame[pos++]);
  std::uint64_t length = 0;
  if (!read_varint(frame, pos, length) || length != frame.size() - pos)
    return {}; // not exactly one payload field
  out.key = key;
  return out;
}

// The same classification for a frame in another layout, through the codec.
Peeked classify(const proto::SlotFrame& frame) {
  // By payload alternative: none, hello, request head, data, end, response head, cancel, ready.
  static constexpr unsigned char keys[] = {0,       0, kRequestHeadKey, kDataKey,
                                           kEndKey, 0, kCancelKey,      kReadyKey};
  return Peeked{keys[frame.payload.index()], frame.request_id};
}

awaitable<void> drain_acks(std::shared_ptr<grpc::ClientCall> call) {
  for (;;) {
    auto item = co_await call->read();
    if (auto* status = std::get_if<grpc::Status>(&item)) {
      if (!status->ok())
        note_failure("control stream ended: " + grpc::describe(*status));
      co_return;
    }
  }
}

// One slot stream until it ends. True when the router had acknowledged it.
awaitable<bool> serve_slot(const Options& options, Shared& shared,
                           std::shared_ptr<h2::ClientConnection> connection,
                           const std::string& slot_id) {
  auto started =
      grpc::ClientCall::start(connection, call_target(options, kSlotPath), call_metadata(options));
  if (auto* status = std::get_if<grpc::Status>(&started)) {
    note_failure("slot " + slot_id + " not opened: " + grpc::describe(*status));
    co_return false;
  }
  grpc::ClientCall call = std::move(std::get<grpc::ClientCall>(started));

  std::string out;
  proto::encode(proto::SlotFrame{"", proto::SlotHello{options.node_id, shared.instance_id, slot_id,
                                                      proto::TUNNEL_PROTOCOL_VERSION}},
                out);
  if (!co_await call.send(out)) {
    auto end = co_await call.read();
    if (auto* status = std::get_if<grpc::Status>(&end))
      note_failure("slot " + slot_id + " hello not sent: " + grpc::describe(*status));
    co_return false;
  }

  bool ready = false;
  std::string current; // the request being answered
  for (;;) {
    auto item = co_await call.read();
    if (auto* status = std::get_if<grpc::Status>(&item)) {
      if (!ready || !status->ok())
        note_failure("slot " + slot_id + " ended: " + grpc::describe(*status));
      if (ready)
        shared.ready_slots.fetch_sub(1);
      co_return ready;
    }
    std::string& message = std::get<std::string>(item);
    Peeked frame = peek(message);
    std::optional<proto::SlotFrame> decoded;
    if (frame.key == 0) {
      auto result = proto::decode<proto::SlotFrame>(message);
      if (!result.ok()) {
        note_failure("slot " + slot_id + " got an undecodable frame: " + result.error);
        continue;
      }
      decoded = std::move(result.value);
      frame = classify(*decoded);
    }
    switch (frame.key) {
    case kReadyKey:
      if (!ready) {
        ready = true;
        shared.ready_slots.fetch_add(1);
      }
      break;
    case kRequestHeadKey: {
      current.assign(frame.request_id);
      out.clear();
      proto::encode(
          proto::SlotFrame{
              current, proto::ResponseHead{200, {{"content-type", "application/octet-stream"}}}},
          out);
      co_await call.send(out);
      break;
    }
    case kDataKey:
    case kEndKey:
      if (current.empty() || frame.request_id != current)
        break;
      if (decoded) {
        out.clear();
        proto::encode(*decoded, out);
        co_await call.send(out);
      } else {
        co_await call.send(message);
      }
      if (frame.key == kEndKey) {
        current.clear();
        shared.requests.fetch_add(1, std::memory_order_relaxed);
      }
      break;
    case kCancelKey:
      if (frame.request_id == current)
        current.clear();
      break;
    default:
      break;
    }
  }
}

awaitable<void> run_slot(const Options& options, Shared& shared,
                         std::shared_ptr<h2::ClientConnection> connection, std::string slot_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool counted_refusal = false;
  while (connection->alive()) {
    const bool was_ready = co_await serve_slot(options, shared, connection, slot_id);
    if (was_ready && counted_refusal) {
      counted_refusal = false;
      shared.refused_slots.fetch_sub(1);
    }
    if (!was_ready && !counted_refusal) {
      counted_refusal = true;
      shared.refused_slots.fetch_add(1);
    }
    co_await pause(timer, was_ready ? 100ms : 1000ms);
  }
}

} // namespace

awaitable<void> run_supervisor(const Options& options, Shared& shared) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  proto::SupervisorStatus status;
  status.node_id = options.node_id;
  status.server_healthy = true;
  status.supervisor_instance_id = lib::new_uuid_v4();
  status.server_instance_id = shared.instance_id;
  status.worker_count = options.slots;
  status.health_age_millis = 5;
  std::string message;
  proto::encode(status, message);
  for (;;) {
    auto connection = co_await dial(executor, options);
    if (!connection) {
      co_await pause(timer, 100ms); // the router may not listen yet
      continue;
    }
    auto started = grpc::ClientCall::start(connection, call_target(options, kSupervisorPath),
                                           call_metadata(options));
    if (auto* refused = std::get_if<grpc::Status>(&started)) {
      note_failure("control stream not opened: " + grpc::describe(*refused));
    } else {
      auto call =
          std::make_shared<grpc::ClientCall>(std::move(std::get<grpc::ClientCall>(started)));
      asio::co_spawn(executor, drain_acks(call), asio::detached);
      while (co_await call->send(message))
        co_await pause(timer, 1000ms);
    }
    connection->close();
    co_await pause(timer, 1000ms);
  }
}

awaitable<void> run_connection(const Options& options, Shared& shared, std::size_t first,
                               std::size_t last) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    auto connection = co_await dial(executor, options);
    if (!connection) {
      co_await pause(timer, 100ms);
      continue;
    }
    for (std::size_t i = first; i < last; ++i)
      asio::co_spawn(executor, run_slot(options, shared, connection, "slot-" + std::to_string(i)),
                     asio::detached);
    while (connection->alive())
      co_await pause(timer, 250ms);
    note_failure("connection lost: " + connection->failure());
    co_await pause(timer, 200ms);
  }
}

} // namespace ostrel::bench
