/*
 * Runs one connection of the supervisor's control stream. attempt connects over h2, opens the call
 * with an optional bearer header, then races status_stream against receive_replies. status_stream
 * sends snapshots of the supervisor state on each heartbeat and state change. receive_replies
 * waits for the router's ack, then for the stream's end, and returns why it ended. status_stream
 * parks forever once a send fails, so the race ends with receive_replies's reason.
 * run_control_attempt turns every failure except cancellation and allocation failure into that
 * reason.
 */
#include "supervisor/control_stream.hpp"

#include "lib/log.hpp"
#include "proto/codec.hpp"
#include "supervisor/log_target.hpp"
#include "supervisor/status_reporter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <variant>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace ostrel::supervisor {
namespace {

// A tick that fires later than this is late: the next one comes a full period after it.
constexpr std::chrono::milliseconds kLateTick{5};

// A timer at the largest time point: suspends until the coroutine is cancelled, which keeps a
// branch of an || race from ending on its own.
awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(use_awaitable);
}

// Closes the attempt's connection however the attempt ends.
struct ConnectionCloser {
  std::shared_ptr<h2::ClientConnection> connection;
  // Runs on every exit from attempt, including exceptions and cancellation, so an attempt never
  // leaves its connection open.
  ~ConnectionCloser() {
    if (connection)
      connection->close();
  }
};

// The first reply must decode as a SupervisorAck, and only then is backoff reset, so a connection
// that is never acknowledged keeps growing the delay. Later messages are read and dropped until
// the call ends with a status; even an OK status ends it, described as a closed stream.
awaitable<std::string> receive_replies(grpc::ClientCall& call, const SupervisorState& state,
                                       const std::string& router_endpoint, Backoff& backoff) {
  auto first = co_await call.read();
  if (auto* status = std::get_if<grpc::Status>(&first)) {
    if (status->ok())
      co_return std::string("router closed the control stream");
    co_return grpc::describe(*status);
  }
  auto ack = proto::decode<proto::SupervisorAck>(std::get<std::string>(first));
  if (!ack.ok())
    co_return grpc::describe(grpc::make_status(grpc::Code::Internal, ack.error));
  backoff.reset();
  OSTREL_INFO(LOG_TARGET, "connected outbound supervisor control stream",
              log::text("node", state.node_id()), log::text("router", router_endpoint));
  for (;;) {
    auto next = co_await call.read();
    if (auto* status = std::get_if<grpc::Status>(&next)) {
      if (status->ok())
        co_return std::string("router closed the supervisor stream");
      co_return grpc::describe(*status);
    }
  }
}

} // namespace

// Checks the whole value, prefix included: any byte below 0x20 except tab, or 0x7F, refuses it;
// bytes from 0x80 up pass.
std::optional<std::string> bearer_value(const std::string& token) {
  std::string value = "Bearer " + token;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != 0x09) || byte == 0x7F)
      return std::nullopt;
  }
  return value;
}

awaitable<void> status_stream(grpc::ClientCall& call, SupervisorState state,
                              lib::WatchReceiver<std::uint64_t> changes, lib::Duration heartbeat) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  const auto period = heartbeat.to_chrono();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto send_snapshot = [&]() -> awaitable<bool> {
    std::string bytes;
    proto::encode(status_snapshot(state), bytes);
    co_return co_await call.send(bytes);
  };
  // A failed first send parks this branch; receive_replies then reports why the call ended.
  const bool first_sent = co_await send_snapshot();
  if (!first_sent)
    co_await wait_forever();
  // Deadlines are absolute and, while ticks come on time, advance from the previous deadline
  // rather than from now, so the heartbeat keeps a steady rate.
  auto deadline = lib::saturating_add(Clock::now(), period);
  bool watching = true;
  for (;;) {
    timer.expires_at(deadline);
    bool ticked = true;
    if (watching) {
      // as_tuple lets the timer branch complete without throwing. A change at index 1 sends a
      // snapshot but leaves the deadline alone: with a period of 10s and a deadline at 10s, a
      // change at 3s sends at once and the next heartbeat still comes at 10s.
      auto woken = co_await (timer.async_wait(asio::as_tuple(use_awaitable)) || changes.changed());
      if (woken.index() == 1) {
        ticked = false;
        // A false result means the watch's senders are gone; the continue skips the send and the
        // loop waits on the timer alone.
        watching = std::get<1>(woken);
        if (!watching)
          continue; // the state is gone: only the heartbeat remains
      }
    } else {
      co_await timer.async_wait(asio::as_tuple(use_awaitable));
    }
    if (ticked) {
      // With a deadline of 10.000s, a tick at 10.003s is within kLateTick and the next deadline is
      // 20.000s; a tick at 10.050s is late and the next is 20.050s.
      const auto now = Clock::now();
      deadline = now > deadline + kLateTick ? lib::saturating_add(now, period)
                                            : lib::saturating_add(deadline, period);
    }
    const bool sent = co_await send_snapshot();
    if (!sent)
      co_await wait_forever();
  }
}

namespace {

// A failed connect is returned as its message, but operation_aborted is rethrown so cancellation
// reaches the caller.
awaitable<std::string> attempt(const ChannelEndpoint& channel, const SupervisorState& state,
                               const std::string& router_endpoint,
                               const std::optional<std::string>& node_token,
                               lib::Duration heartbeat, Backoff& backoff) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  ConnectionCloser closer;
  std::string connect_error;
  try {
    closer.connection =
        co_await h2::ClientConnection::connect(executor, channel.endpoint, channel.options);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted)
      throw;
    connect_error = error.what();
  } catch (const lib::Error& error) {
    connect_error = error.what();
  }
  // Without a connection, the caught message is the attempt's result.
  if (!closer.connection)
    co_return connect_error;

  grpc::Metadata metadata;
  if (node_token) {
    auto value = bearer_value(*node_token);
    // A token that cannot be a header value ends the attempt with the same text a metadata parse
    // failure gives.
    if (!value)
      co_return std::string(INVALID_METADATA_ERROR);
    metadata.emplace_back("authorization", std::move(*value));
  }
  auto changes = state.subscribe();
  auto started = grpc::ClientCall::start(closer.connection, channel.target, metadata);
  if (auto* refused = std::get_if<grpc::Status>(&started))
    co_return grpc::describe(*refused);
  auto& call = std::get<grpc::ClientCall>(started);
  // std::get<1> takes receive_replies's reason, since status_stream does not end by itself.
  auto ended = co_await (status_stream(call, state, std::move(changes), heartbeat) ||
                         receive_replies(call, state, router_endpoint, backoff));
  co_return std::get<1>(std::move(ended));
}

} // namespace

// Handlers are tried in order: cancellation and bad_alloc propagate, and any other std::exception
// becomes its message.
awaitable<std::string> run_control_attempt(const ChannelEndpoint& channel,
                                           const SupervisorState& state,
                                           const std::string& router_endpoint,
                                           const std::optional<std::string>& node_token,
                                           lib::Duration heartbeat, Backoff& backoff) {
  // Failures are values: the reporter races the attempt against the shutdown flag, and
  // operator || only ends on a branch that succeeds.
  try {
    co_return co_await attempt(channel, state, router_endpoint, node_token, heartbeat, backoff);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted)
      throw;
    co_return std::string(error.what());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
}

} // namespace ostrel::supervisor
