/*
 * Keeps one Ostrel Server child running until shutdown. Each pass spawns it, then races its exit,
 * a periodic health probe and a shutdown change. An exit, or enough consecutive failed probes,
 * ends the pass with a recorded reason; the next start then waits a jittered backoff delay that
 * resets after a long enough healthy stretch. terminate_server stops a child with SIGTERM and,
 * when a grace runs out, with SIGKILL to the whole tree. run_server_lifecycle runs all of this on
 * a strand of its own beside a reaper of adopted orphans.
 */
#include "supervisor/server_lifecycle.hpp"

#include "lib/log.hpp"
#include "lib/saturating.hpp"
#include "supervisor/backoff.hpp"
#include "supervisor/log_target.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <fmt/format.h>

namespace ostrel::supervisor {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Used only to print the restart delay, e.g. 1 s plus 500000000 ns gives 1.5.
double as_seconds(lib::Duration d) {
  return static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9;
}

bool shorter_than(Clock::duration elapsed, lib::Duration limit) {
  return elapsed < limit.to_chrono();
}

// The periodic probe timer: the first tick is due at once; a tick found overdue fires at once
// and the schedule restarts from that moment.
class HealthTimer {
public:
  HealthTimer(const asio::any_io_executor& executor, lib::Duration period)
      : timer_(executor), period_(period), next_(Clock::now()) {}

  // With a 2 s period, ticks fall at 0, 2 and 4 s. If the probe after the 4 s tick ends at 6.5 s,
  // the 6 s tick is overdue and fires at once, and the next one is due at 8.5 s rather than 8 s.
  asio::awaitable<void> tick() {
    const bool overdue = next_ < Clock::now();
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
    next_ = lib::saturating_add(overdue ? Clock::now() : next_, period_);
  }

private:
  asio::steady_timer timer_;
  lib::Duration period_;
  Clock::time_point next_;
};

struct Running {
  std::optional<process::ChildProcess> child;
  std::optional<process::ProcessTree> tree;
  std::uint32_t pid = 0;

  // The tree's last SIGKILL pass comes before the handle goes.
  void release() {
    tree.reset();
    child.reset();
  }
};

asio::awaitable<void> lifecycle(SupervisorState state, ServerLifecycleConfig config,
                                std::vector<std::string> command,
                                process::Environment child_environment,
                                lib::WatchReceiver<bool> shutdown) {
  config.validate();
  const auto executor = co_await asio::this_coro::executor;
  Backoff backoff(config.restart_min_delay, config.restart_max_delay);

  for (;;) {
    if (shutdown.borrow())
      co_return;
    state.set_last_error("Ostrel Server is starting");
    Running server;
    server.child.emplace(spawn_server(executor, command, child_environment));
    server.pid = *server.child->id();
    server.tree.emplace(server.pid);
    OSTREL_INFO(LOG_TARGET, "started Ostrel Server child", log::num("pid", server.pid));

    const auto started = Clock::now();
    std::optional<Clock::time_point> healthy_since;
    std::uint32_t failures = 0;
    HealthTimer health(executor, config.health_interval);
    std::string reason;

    while (reason.empty()) {
      // Index 0 is the child's exit, 1 a due probe and 2 a shutdown change. The losing waits are
      // cancelled, so each pass of this loop starts a fresh race.
      auto event = co_await (server.child->wait() || health.tick() || shutdown.changed());
      if (event.index() == 0) {
        reason = "child exited with " + std::get<0>(event).to_string();
        // Descendants left by the exited child are reaped before the restart path begins.
        co_await process::reap_server_descendants(*server.tree);
        state.set_last_error(reason);
        OSTREL_WARN(LOG_TARGET, "Ostrel Server child stopped", log::num("pid", server.pid),
                    log::text("reason", reason));
      } else if (event.index() == 1) {
        // Yields no value on success and the failure otherwise.
        const auto failure = co_await state.refresh_health();
        const auto now = Clock::now();
        if (!failure) {
          failures = 0;
          if (!healthy_since)
            healthy_since = now;
          // Backoff resets only after stable_reset of unbroken health. With 2 s probes and 60 s,
          // the first success at t marks the start and the probe at t+60 s resets; one failure in
          // between starts the count over.
          if (!shorter_than(now - *healthy_since, config.stable_reset))
            backoff.reset();
          continue;
        }
        healthy_since.reset();
        // Failures within startup_grace of the spawn are logged but neither counted nor allowed to
        // end the pass; they do still clear healthy_since.
        if (shorter_than(now - started, config.startup_grace)) {
          OSTREL_WARN(LOG_TARGET, "health check failed during startup grace period",
                      log::num("pid", server.pid), log::display("error", failure->what()));
          continue;
        }
        lib::saturating_increment(failures);
        OSTREL_WARN(LOG_TARGET, "Ostrel Server health check failed", log::num("pid", server.pid),
                    log::num("failures", failures), log::num("threshold", config.failure_threshold),
                    log::display("error", failure->what()));
        // With threshold 3, three failures in a row after the grace end the pass; a success in
        // between sets the count back to 0.
        if (failures < config.failure_threshold)
          continue;
        const std::string text =
            "health failed " + std::to_string(failures) + " consecutive times: " + failure->what();
        // A failing server gets termination_grace after SIGTERM before its tree is killed.
        co_await terminate_server(*server.child, *server.tree, config.termination_grace);
        state.set_last_error(text);
        reason = text;
      } else {
        // A change that still reads false is not a stop.
        if (std::get<2>(event) && !shutdown.borrow())
          continue;
        OSTREL_INFO(LOG_TARGET, "stopping Ostrel Server child", log::num("pid", server.pid));
        state.set_last_error("Supervisor is shutting down");
        // With no grace, shutdown waits for the child to exit on its own after SIGTERM and never
        // escalates.
        co_await terminate_server(*server.child, *server.tree, std::nullopt);
        server.release();
        co_return;
      }
    }

    // The delay comes from the one Backoff shared by all passes, which only a stable healthy
    // stretch resets, and is spread by restart_jitter.
    const lib::Duration delay = jittered(backoff.next_delay(), config.restart_jitter);
    OSTREL_WARN(LOG_TARGET, "restarting Ostrel Server after backoff", log::text("reason", reason),
                log::display("delay_seconds", fmt::format("{}", as_seconds(delay))));
    const bool stop = co_await sleep_or_shutdown(delay, shutdown);
    // The tree and handle are released only after the sleep, whether it ended by time or by
    // shutdown.
    server.release();
    if (stop)
      co_return;
  }
}

} // namespace

process::ChildProcess spawn_server(const asio::any_io_executor& executor,
                                   const std::vector<std::string>& command,
                                   const process::Environment& child_environment) {
  return process::ChildProcess::spawn(executor, command, child_environment);
}

asio::awaitable<void> terminate_server(process::ChildProcess& child,
                                       const process::ProcessTree& tree,
                                       std::optional<lib::Duration> grace) {
  const auto pid = child.id();
  // With no id there is nothing to signal, and no descendants are reaped either.
  if (!pid)
    co_return;
  child.signal(SIGTERM);
  // A null grace waits without limit, a zero grace checks once without waiting, and a positive
  // grace races the exit against a timer. Only the last two can escalate to SIGKILL.
  bool exited = true;
  if (!grace) {
    (void)co_await child.wait();
  } else if (grace->is_zero()) {
    exited = child.try_wait().has_value();
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(lib::saturating_add(Clock::now(), *grace));
    auto outcome = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
    exited = outcome.index() == 0;
  }
  if (!exited) {
    OSTREL_WARN(LOG_TARGET, "child did not stop after SIGTERM; sending SIGKILL",
                log::num("pid", *pid));
    (void)tree.signal(SIGKILL);
    child.kill();
    (void)co_await child.wait();
  }
  // Runs on every path that signalled the child, so descendants are collected whether SIGTERM
  // sufficed or not.
  co_await process::reap_server_descendants(tree);
}

namespace {

// Operator || waits for a branch that succeeds: the task's error comes back as a value.
asio::awaitable<std::exception_ptr> lifecycle_outcome(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Orphans are reaped as they exit on the task's strand, so never in the middle of a walk.
asio::awaitable<void> lifecycle_with_reaper(asio::awaitable<void> task) {
  // The reaper runs alongside the task on the same strand, and whichever finishes first cancels
  // the other.
  auto ended = co_await (lifecycle_outcome(std::move(task)) || process::reap_adopted_orphans());
  if (auto failure = std::get<0>(ended))
    std::rethrow_exception(failure);
}

} // namespace

asio::awaitable<void> run_server_lifecycle(SupervisorState state, ServerLifecycleConfig config,
                                           std::vector<std::string> command,
                                           process::Environment child_environment,
                                           lib::WatchReceiver<bool> shutdown) {
  // Its waits race each other, so the task gets a strand of its own.
  co_await asio::co_spawn(
      asio::make_strand(co_await asio::this_coro::executor),
      lifecycle_with_reaper(lifecycle(std::move(state), std::move(config), std::move(command),
                                      std::move(child_environment), std::move(shutdown))),
      asio::use_awaitable);
}

} // namespace ostrel::supervisor
