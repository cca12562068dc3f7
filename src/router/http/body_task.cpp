#include "router/http/body_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::router::http {

namespace asio = boost::asio;

namespace {

template <class State>
asio::awaitable<void> run(std::shared_ptr<State> state, lib::Sender<PumpResult> result,
                          asio::awaitable<PumpResult> work) {
  struct Ended {
    State& state;
    ~Ended() {
      state.ended = true;
      if (auto on_end = std::exchange(state.on_end, {}))
        on_end();
    }
  } ended{*state};
  try {
    PumpResult value = co_await std::move(work);
    result.try_send(value);
  } catch (...) {
    // Aborted or failed: the sender goes away without a result.
  }
}

} // namespace

BodyTask::BodyTask(asio::any_io_executor executor, asio::awaitable<PumpResult> work,
                   std::function<void()> on_end)
    : state_(std::make_shared<State>()) {
  state_->on_end = std::move(on_end);
  auto [sender, receiver] = lib::make_channel<PumpResult>(1);
  result_ = std::move(receiver);
  asio::co_spawn(
      executor, run(state_, std::move(sender), std::move(work)),
      asio::bind_cancellation_slot(state_->signal.slot(), [state = state_](std::exception_ptr) {}));
}

BodyTask::~BodyTask() {
  if (state_ && !state_->ended)
    state_->signal.emit(asio::cancellation_type::terminal);
}

BodyOutcome BodyTask::outcome(PumpResult result) {
  if (!result)
    return BodyOutcome{BodyOutcome::Kind::Success, std::nullopt};
  return BodyOutcome{BodyOutcome::Kind::Failed, std::move(result)};
}

std::optional<BodyOutcome> BodyTask::try_done() {
  if (!state_)
    return BodyOutcome{BodyOutcome::Kind::Success, std::nullopt};
  if (auto result = result_.try_recv())
    return outcome(std::move(*result));
  if (state_->ended)
    return BodyOutcome{};
  return std::nullopt;
}

namespace {

asio::awaitable<void> wait_let_go(lib::Receiver<PumpResult>& result) {
  // The sender goes with the task's frame; its end wakes this receive.
  for (;;) {
    auto left = co_await result.recv();
    if (!left)
      break;
  }
}

} // namespace

asio::awaitable<void> BodyTask::stop() {
  if (!state_)
    co_return; // moved from
  if (!state_->ended)
    state_->signal.emit(asio::cancellation_type::terminal);
  // Not cut short by the caller's cancellation: the task's waits refer to the connection's
  // state, which goes once the caller has unwound.
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::co_spawn(
      executor, wait_let_go(result_),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

} // namespace ostrel::router::http
