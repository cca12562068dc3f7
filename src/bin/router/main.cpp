// ostrel_router: the command line, the runtime, and the life of the one listener.

#include "lib/async/watch.hpp"
#include "lib/duration.hpp"
#include "lib/error.hpp"
#include "lib/http/server.hpp"
#include "lib/log.hpp"
#include "lib/shutdown_signal.hpp"
#include "router/http/app.hpp"
#include "router/http/router_args.hpp"
#include "router/pool/node_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sched.h>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace rhttp = ostrel::router::http;
using ostrel::lib::Error;

namespace {

constexpr std::string_view target = "ostrel::router::http";

// How long the drain waits for open connections after SIGTERM or Ctrl-C before it closes
// them: requests in flight get this long to finish, and the nodes' long-lived gRPC streams,
// which only their peers end, cannot hold the router up for longer.
constexpr auto drain_bound = std::chrono::seconds(10);

// One worker per core the process may run on: threads beyond the affinity mask only
// contend for the same cores.
unsigned worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int usable = CPU_COUNT(&set); usable > 0)
      return static_cast<unsigned>(usable);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One io_context per worker thread: a connection and everything it runs stay on one thread,
// so its many small hand-offs neither wake another thread nor contend for one shared queue.
// Stopped and joined before anything they run on goes away.
class Runtime {
public:
  explicit Runtime(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
  ~Runtime() { shutdown(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void start() {
    for (auto& context : contexts_) {
      work_.push_back(asio::make_work_guard(*context));
      threads_.emplace_back([io = context.get()] { io->run(); });
    }
  }
  void shutdown() {
    work_.clear();
    for (auto& context : contexts_)
      context->stop();
    for (auto& thread : threads_) {
      if (thread.joinable())
        thread.join();
    }
  }
  // The listener's, the maintenance task's and the shutdown watcher's.
  asio::io_context& main() { return *contexts_.front(); }
  std::vector<asio::io_context*> all() {
    std::vector<asio::io_context*> out;
    for (auto& context : contexts_)
      out.push_back(context.get());
    return out;
  }

private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

ostrel::router::pool::RouterConfig router_config(const rhttp::Args& args) {
  using ostrel::lib::nonnegative_duration;
  using ostrel::lib::positive_duration;
  ostrel::router::pool::RouterConfig config;
  config.status_check_interval =
      positive_duration("status check interval", args.status_check_interval_seconds);
  config.max_status_age = positive_duration("maximum status age", args.max_status_age_seconds);
  config.node_retention = positive_duration("node retention", args.node_retention_seconds);
  config.queue_wait_timeout =
      nonnegative_duration("queue wait timeout", args.queue_wait_timeout_seconds);
  config.node_token = args.node_token;
  config.max_queued_requests = args.max_queued_requests;
  config.max_request_bytes = args.max_request_bytes;
  config.unhealthy_threshold = args.unhealthy_threshold;
  config.recovery_threshold = args.recovery_threshold;
  return config;
}

// Binds, logs the bound address and serves until the drain after the first SIGTERM or
// Ctrl-C has ended.
void serve(Runtime& runtime, const asio::ip::tcp::endpoint& endpoint,
           std::shared_ptr<ostrel::router::pool::NodePool> pool) {
  asio::io_context& io = runtime.main();
  ostrel::http::ServerOptions options;
  options.drain_timeout = drain_bound;
  options.connection_contexts = runtime.all();
  auto open = rhttp::OpenRequests::create();
  auto server =
      std::make_shared<ostrel::http::Server>(io, rhttp::app(std::move(pool), open), options);
  server->bind(endpoint);
  // A SIGTERM sent as soon as the address is announced must start the drain.
  ostrel::lib::install_shutdown_handlers();
  OSTREL_INFO(target, "Ostrel router listening",
              ostrel::log::display("listen", rhttp::display_endpoint(server->local_endpoint())));
  asio::co_spawn(
      asio::make_strand(io),
      [server, open]() -> asio::awaitable<void> {
        co_await ostrel::lib::shutdown_signal();
        co_await rhttp::drain_router(server, open);
      },
      asio::detached);
  asio::co_spawn(asio::make_strand(io), server->run(), asio::use_future).get();
}

int body(int argc, char** argv) {
  ostrel::log::init_tracing();
  auto parsed = rhttp::parse_args(argc, argv, std::getenv("OSTREL_NODE_TOKEN"));
  if (!parsed.args) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(stdout);
    return parsed.exit_code;
  }
  const rhttp::Args& args = *parsed.args;
  const auto endpoint = rhttp::parse_listen_address(args.host, args.port);
  if (!endpoint)
    throw Error("invalid socket address syntax");
  auto pool = ostrel::router::pool::NodePool::create(router_config(args));

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(worker_count());
  } catch (const std::exception&) {
    ostrel::lib::throw_with_context("Failed building the Runtime");
  }
  // After the runtime, so that it goes first: dropping it wakes waits parked there (the
  // maintenance task's) when start-up fails.
  auto [shutdown_sender, shutdown_receiver] = ostrel::lib::make_watch(false);
  std::promise<std::exception_ptr> maintenance_end;
  auto maintenance_done = maintenance_end.get_future();
  runtime->start();
  ostrel::lib::keep_stop_signals_off_this_thread();
  asio::co_spawn(
      asio::make_strand(runtime->main()), pool->run_maintenance(std::move(shutdown_receiver)),
      [end = std::make_shared<std::promise<std::exception_ptr>>(std::move(maintenance_end))](
          std::exception_ptr failure) { end->set_value(failure); });

  serve(*runtime, *endpoint, pool);

  shutdown_sender.send(true);
  if (maintenance_done.get())
    throw Error("the pool maintenance task ended abnormally");
  runtime->shutdown();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return body(argc, argv);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", ostrel::lib::error_chain(error).c_str());
    return 1;
  }
}
