#pragma once
// The request-body task of one POST /execute: started on the handler's strand, watched by
// the response side, aborted when the request ends. Every call on that strand.

#include "lib/async/channel.hpp"
#include "router/http/forward_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel::router::http {

// The task's result: empty when the whole body went through.
using PumpResult = std::optional<ForwardError>;

// How the task ended.
struct BodyOutcome {
  enum class Kind : std::uint8_t { Success, Failed, NoResult };
  Kind kind = Kind::NoResult;
  std::optional<ForwardError> error; // Failed only
};

class BodyTask {
public:
  // `on_end` runs on the task's last step, after its result is stored (or when it ends
  // without one): how the response side's single wait learns of the end.
  BodyTask(boost::asio::any_io_executor executor, boost::asio::awaitable<PumpResult> work,
           std::function<void()> on_end);
  // No task: the whole body is already on the slot.
  BodyTask() = default;
  BodyTask(BodyTask&&) = default;
  BodyTask& operator=(BodyTask&&) = delete;
  BodyTask(const BodyTask&) = delete;
  BodyTask& operator=(const BodyTask&) = delete;
  // Aborts a task still running (backstop: callers stop() it first).
  ~BodyTask();

  // The outcome when the task has already ended (NoResult when it failed abnormally or was
  // aborted); nothing while it runs. The outcome is handed out once.
  std::optional<BodyOutcome> try_done();
  // A task was started (not the body-already-sent case).
  bool started() const { return state_ != nullptr; }
  // Aborts the task at its current wait, and waits until it has let go of everything, also
  // for a caller that is being cancelled (which awaits it after
  // this_coro::throw_if_cancelled(false)).
  boost::asio::awaitable<void> stop();

private:
  struct State {
    bool ended = false;
    std::function<void()> on_end;
    boost::asio::cancellation_signal signal;
  };
  static BodyOutcome outcome(PumpResult result);

  std::shared_ptr<State> state_;
  lib::Receiver<PumpResult> result_;
};

} // namespace ostrel::router::http
