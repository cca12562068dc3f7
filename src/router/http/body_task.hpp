#pragma once
// The request-body task of one POST /execute: started on the handler's strand, watched by
// the response side, aborted when the request ends. Every call on that strand.

#include "lib/async/channel.hpp"
#include "router/http/forward_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
  BodyTask(boost::asio::any_io_executor executor, boost::asio::awaitable<PumpResult> work);
  BodyTask(BodyTask&&) = default;
  BodyTask& operator=(BodyTask&&) = delete;
  BodyTask(const BodyTask&) = delete;
  BodyTask& operator=(const BodyTask&) = delete;
  // Aborts a task still running (backstop: callers stop() it first).
  ~BodyTask();

  // Waits for the end; NoResult when the task failed abnormally or was aborted.
  // Cancellation-safe: a wait that loses a race leaves the result to the next one.
  boost::asio::awaitable<BodyOutcome> done();
  // The outcome when the task has already ended; nothing while it runs.
  std::optional<BodyOutcome> try_done();
  // Aborts the task at its current wait, and waits until it has let go of everything.
  boost::asio::awaitable<void> stop();

private:
  struct State {
    bool ended = false;
    boost::asio::cancellation_signal signal;
  };
  static BodyOutcome outcome(PumpResult result);

  std::shared_ptr<State> state_;
  lib::Receiver<PumpResult> result_;
};

} // namespace ostrel::router::http
