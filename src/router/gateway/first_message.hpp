#pragma once
// The opening of a node's gateway call: the token check, then the first message, waited for
// at most FIRST_MESSAGE_TIMEOUT.

#include "proto/first_message_wait.hpp"
#include "proto/grpc/stream.hpp"
#include "router/gateway/router_gateway_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <variant>

namespace ostrel::router::gateway {

// The message, or the status that ends the call: the refusal of a token that `config` does
// not accept, DEADLINE_EXCEEDED `timed_out` when the time passes, INVALID_ARGUMENT `ended`
// when the stream ends first, or the stream's own error status unchanged. What the call
// layer already took or waited for counts.
template <class T>
boost::asio::awaitable<std::variant<T, grpc::Status>>
first_message(const pool::RouterConfig& config, grpc::ServerCall<T>& call, std::string timed_out,
              std::string ended) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  if (auto refusal = authorize_node(config, call.metadata))
    co_return *std::move(refusal);
  // Usually here already: thousands of slots opening at once then park no race each.
  auto ready = std::move(call.first);
  if (!ready)
    ready = call.messages->try_next();
  if (!ready) {
    const auto executor = co_await asio::this_coro::executor;
    // A stream that calls back is waited for on the deadline's timer alone, which each
    // arrival cuts short: no race, no read in progress while the peer is silent.
    const auto deadline =
        call.first_deadline.value_or(asio::steady_timer::clock_type::now() + FIRST_MESSAGE_TIMEOUT);
    auto wait = proto::wait_first_message(call, executor, deadline);
    const bool called_back = co_await std::move(wait);
    if (called_back) {
      if (!call.first)
        co_return grpc::make_status(grpc::Code::DeadlineExceeded, std::move(timed_out));
      ready = std::move(call.first);
    } else {
      asio::steady_timer expiry_timer(executor, FIRST_MESSAGE_TIMEOUT);
      auto next = call.messages->next();
      auto expiry = expiry_timer.async_wait(asio::use_awaitable);
      auto first = co_await (std::move(next) || std::move(expiry));
      if (first.index() == 1)
        co_return grpc::make_status(grpc::Code::DeadlineExceeded, std::move(timed_out));
      ready.emplace(std::get<0>(std::move(first)));
    }
  }
  auto& item = *ready;
  if (item.is_end())
    co_return grpc::make_status(grpc::Code::InvalidArgument, std::move(ended));
  if (item.is_error())
    co_return std::move(item.error());
  co_return std::move(item.message());
}

} // namespace ostrel::router::gateway
