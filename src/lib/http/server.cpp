/*
 * Accepts TCP connections on a strand and gives each one a coroutine that sniffs its protocol.
 * HTTP/2 is then served inside that same coroutine, while HTTP/1.1 takes the socket over and runs
 * from callbacks. Every live connection sits in a mutex-guarded map under an increasing id,
 * holding a cancellation signal until an HTTP/1.1 hand-off replaces it with a stop function.
 * connection_ended removes entries, and the removal that empties the map during a drain signals
 * all_closed. serve() accepts until stop(), then drains in three stages: drain_timeout, then
 * bound_grace after passing the bound, then stopping or cancelling whatever is left.
 */
#include "lib/http/server.hpp"

#include "lib/error.hpp"
#include "lib/http/sniff.hpp"
#include "lib/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace ostrel::http {

namespace {
constexpr std::string_view log_target = "ostrel::router::http";
constexpr auto accept_pause = std::chrono::seconds(1);

// Failures that concern only the one incoming connection.
bool concerns_one_connection(const boost::system::error_code& error) {
  // These errors leave the acceptor usable, so the loop accepts again at once without pausing.
  return error == asio::error::connection_refused || error == asio::error::connection_aborted ||
         error == asio::error::connection_reset;
}
} // namespace

struct Server::State {
  State(asio::io_context& io_context, Handler h, ServerOptions o)
      : io(io_context), strand(asio::make_strand(io_context)), acceptor(strand),
        handler(std::make_shared<const Handler>(std::move(h))), options(std::move(o)),
        drain(std::make_shared<DrainSignal>()), all_closed(std::make_shared<DrainSignal>()) {}

  // Until the protocol is known, `cancel` ends the connection's coroutine; an HTTP/1.1
  // connection then runs from callbacks, and `stop` closes it.
  struct Entry {
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> cancel;
    std::function<void()> stop;
  };

  asio::io_context& io;
  asio::any_io_executor strand; // the acceptor's and the drain's
  tcp::acceptor acceptor;
  std::shared_ptr<const Handler> handler; // shared by the HTTP/1.1 connections
  ServerOptions options;
  std::shared_ptr<DrainSignal> drain;
  std::shared_ptr<DrainSignal> all_closed;

  // Round robin over the contexts: with three of them, connections go to 0, 1, 2, 0 and so on.
  // Only the acceptor's strand calls this, so the index needs no lock.
  asio::io_context& next_context() {
    if (options.connection_contexts.empty())
      return io;
    return *options.connection_contexts[next_context_index++ % options.connection_contexts.size()];
  }

  // Each of the connection contexts runs on one thread, which serialises a connection
  // already; the server's own io_context may run on several, so its connections get a strand.
  asio::any_io_executor connection_executor() {
    if (options.connection_contexts.empty())
      return asio::make_strand(io);
    return next_context().get_executor();
  }

  std::size_t next_context_index = 0; // the acceptor's strand only
  // Guards next_id, draining and connections, which are touched from connection executors, the
  // acceptor's strand and connection_count() on any thread.
  mutable std::mutex mutex;
  std::uint64_t next_id = 0;
  bool draining = false;
  std::unordered_map<std::uint64_t, Entry> connections;
};

namespace {

// The decision is made under the lock, but the signal is sent after releasing it, so exactly one
// caller, the one that empties the map while draining, wakes serve().
void connection_ended(const std::shared_ptr<Server::State>& state, std::uint64_t id) {
  bool last = false;
  {
    std::lock_guard lock(state->mutex);
    state->connections.erase(id);
    last = state->draining && state->connections.empty();
  }
  if (last)
    state->all_closed->request();
}

// True when the connection was handed to HTTP/1.1, which reports its own end.
asio::awaitable<bool> serve_connection(std::shared_ptr<Server::State> state, tcp::socket socket,
                                       std::uint64_t id) {
  // Sniffing races the drain: a stop() that comes first drops the connection before its protocol
  // is known, and returning false lets the completion handler record its end.
  auto result = co_await (sniff(socket, state->options.sniff_timeout) ||
                          state->drain->wait_unless_cancelled());
  if (result.index() == 1)
    co_return false;
  auto sniffed = std::get<0>(std::move(result));
  if (sniffed.error)
    co_return false;
  if (sniffed.protocol == Protocol::Http2) {
    // HTTP/2 is served inside this coroutine, so the coroutine's completion marks the connection's
    // end.
    co_await serve_http2(std::move(socket), std::move(sniffed.bytes), *state->handler, state->drain,
                         state->options.http2);
    co_return false;
  }
  // HTTP/1.1 outlives this coroutine, so its end is reported through this callback instead of the
  // completion handler.
  auto ended = [state, id] { connection_ended(state, id); };
  auto stop = start_http1(std::move(socket), std::move(sniffed.bytes), state->handler, state->drain,
                          state->options.http1, std::move(ended));
  {
    std::lock_guard lock(state->mutex);
    auto entry = state->connections.find(id);
    // The entry is missing if connection_ended has already removed it. Clearing cancel makes the
    // final drain stage call stop rather than signal a coroutine that has finished.
    if (entry != state->connections.end()) {
      entry->second.stop = std::move(stop);
      entry->second.cancel = nullptr;
    }
  }
  co_return true;
}

// Child processes must not keep the listener or a connection open.
template <class Socket> void close_on_exec(Socket& socket) {
  int fd = socket.native_handle();
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void spawn_connection(const std::shared_ptr<Server::State>& state, tcp::socket socket) {
  close_on_exec(socket);
  auto executor = socket.get_executor();
  auto cancel = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state->mutex);
    id = state->next_id++;
    // The entry is registered before the coroutine starts, so a drain sees the connection even
    // while it is still sniffing. Its stop stays empty until an HTTP/1.1 hand-off.
    state->connections.emplace(id, Server::State::Entry{executor, cancel, {}});
  }
  asio::co_spawn(
      executor, serve_connection(state, std::move(socket), id),
      asio::bind_cancellation_slot(
          cancel->slot(), [state, id, cancel](const std::exception_ptr& failure, bool handed_off) {
            // After a hand-off, the HTTP/1.1 side calls connection_ended itself; calling it here
            // as well would remove a connection that is still running.
            if (handed_off)
              return;
            if (failure) {
              try {
                std::rethrow_exception(failure);
              } catch (const boost::system::system_error& error) {
                // operation_aborted follows a cancellation, which is how the drain ends
                // connections, so it is not logged.
                if (error.code() != asio::error::operation_aborted) {
                  OSTREL_WARN(log_target, "connection failed", log::text("error", error.what()));
                }
              } catch (const std::exception& error) {
                OSTREL_WARN(log_target, "connection failed", log::text("error", error.what()));
              } catch (...) {
              }
            }
            connection_ended(state, id);
          }));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
  asio::steady_timer pause(state->strand);
  while (!state->drain->requested()) {
    // Each accept names the next connection executor, so the new socket is created on the context
    // where its connection will run.
    auto result = co_await (state->acceptor.async_accept(state->connection_executor(),
                                                         asio::as_tuple(asio::use_awaitable)) ||
                            state->drain->wait_unless_cancelled());
    if (result.index() == 1)
      break;
    auto [error, socket] = std::get<0>(std::move(result));
    if (!error) {
      spawn_connection(state, std::move(socket));
      continue;
    }
    if (error == asio::error::operation_aborted || !state->acceptor.is_open())
      break;
    if (concerns_one_connection(error))
      continue;
    OSTREL_LOG(log::Level::Error, log_target, "failed to accept a connection",
               log::text("error", error.message()));
    // Other accept errors wait a second before the next try, and a drain cuts that wait short, so
    // a persistent error does not spin the loop.
    pause.expires_after(accept_pause);
    co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) || state->drain->wait());
  }
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
}

asio::awaitable<void> serve(std::shared_ptr<Server::State> state) {
  // If the acceptor never opened (no bind, or bind failed), nothing is accepted and only the drain
  // runs.
  if (state->acceptor.is_open())
    co_await accept_loop(state);
  {
    std::lock_guard lock(state->mutex);
    // The flag is set under the same lock as the emptiness check. A connection that ends later
    // sees the flag and signals all_closed; one that ended earlier left the map empty, and the
    // drain returns here.
    state->draining = true;
    if (state->connections.empty())
      co_return;
  }
  asio::steady_timer bound(state->strand, state->options.drain_timeout);
  auto first =
      co_await (state->all_closed->wait() || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0)
    co_return;
  // Marks the drain's bound as passed, the point at which the exchanges still open are told to end
  // at once, and then gives them bound_grace to do so.
  state->drain->pass_bound();
  bound.expires_after(state->options.bound_grace);
  auto ended =
      co_await (state->all_closed->wait() || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 0)
    co_return;
  {
    std::lock_guard lock(state->mutex);
    // Looked up once there: a connection may have been handed to HTTP/1.1 meanwhile.
    for (auto& [id, entry] : state->connections) {
      // Each action runs on the connection's own executor. The entry is looked up again there
      // because it may have been handed off or removed between the post and the run.
      asio::post(entry.strand, [state, id = id] {
        std::function<void()> stop;
        std::shared_ptr<asio::cancellation_signal> cancel;
        {
          std::lock_guard held(state->mutex);
          auto found = state->connections.find(id);
          if (found == state->connections.end())
            return;
          stop = found->second.stop;
          cancel = found->second.cancel;
        }
        // An HTTP/1.1 connection is stopped through its callback; a connection that is still
        // sniffing or serving HTTP/2 gets a terminal cancellation.
        if (stop)
          stop();
        else if (cancel)
          cancel->emit(asio::cancellation_type::terminal);
      });
    }
  }
  // No bound applies here: the stops and cancellations above should make every connection report
  // its end.
  co_await state->all_closed->wait();
}

} // namespace

Server::Server(asio::io_context& io, Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(io, std::move(handler), std::move(options))) {}

Server::~Server() = default;

// Each step is checked, and any failure closes the acceptor before throwing. A later call then
// starts from a closed socket, and run() skips accepting.
void Server::bind(const tcp::endpoint& endpoint) {
  boost::system::error_code error;
  auto& acceptor = state_->acceptor;
  auto check = [&] {
    if (error) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      throw lib::Error(error.message());
    }
  };
  acceptor.open(endpoint.protocol(), error);
  check();
  close_on_exec(acceptor);
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  check();
  acceptor.bind(endpoint, error);
  check();
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  check();
  // Holds the port the system actually assigned when the endpoint asked for port 0.
  local_ = acceptor.local_endpoint(error);
  check();
}

asio::awaitable<void> Server::run() {
  // serve runs on the acceptor's strand, so the acceptor and next_context_index are only ever
  // touched there.
  co_await asio::co_spawn(state_->strand, serve(state_), asio::use_awaitable);
}

// Only signals the drain; the accept loop and serve() react on their own strand.
void Server::stop() {
  state_->drain->request();
}

void Server::cut() {
  state_->drain->cut();
}

// Counts connections that are still sniffing as well as HTTP/1.1 ones that have not yet reported
// their end.
std::size_t Server::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

} // namespace ostrel::http
