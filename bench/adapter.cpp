// ostrel_bench_adapter: the load-test stand-in for a node and its application server. It
// keeps one ConnectSupervisor stream reporting healthy and opens N ConnectSlot streams,
// multiplexed over a few HTTP/2 connections, that echo every request body as it arrives.
// Idle mode holds the slots without traffic and prints how much the router's resident
// memory grew: "items rss_before_kib rss_after_kib idle_cpu_pct".
// Like the router, it runs one io_context per thread and deals the connections out in turn:
// a connection's work never crosses threads, so the adapter is not what a figure measures.

#include "lib/uuid.hpp"
#include "proc_stats.hpp"
#include "slot_echo.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace ostrel::bench;

namespace {

std::optional<ostrel::h2::ClientEndpoint> parse_router(const std::string& text) {
  auto url = boost::urls::parse_uri(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_port() ||
      url->port_number() == 0)
    return std::nullopt;
  ostrel::h2::ClientEndpoint endpoint;
  endpoint.tls = url->scheme() == "https";
  endpoint.host = url->host_address();
  endpoint.port = url->port_number();
  return endpoint;
}

// Waits until every slot is ready (or failed for good), at most `limit`.
void wait_ready(const Shared& shared, std::size_t slots, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline &&
         shared.ready_slots.load() + shared.refused_slots.load() < slots)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Stand-in node and echoing application server for router benchmarks"};
  std::string router = "http://127.0.0.1:18094";
  Options options;
  std::size_t connections = 4;
  std::size_t streams_per_connection = 1000;
  unsigned threads = 2;
  bool idle = false;
  int rss_pid = 0;
  double settle_seconds = 1.0;
  double cpu_seconds = 3.0;
  std::string ready_file;
  cli.add_option("--router", router, "router endpoint, http://HOST:PORT")
      ->envname("BENCH_ROUTER_ENDPOINT")
      ->capture_default_str();
  cli.add_option("--node-id", options.node_id, "node identifier")->capture_default_str();
  cli.add_option("--slots", options.slots, "data slots to open")
      ->envname("ROUTER_SLOTS")
      ->capture_default_str();
  cli.add_option("--connections", connections, "HTTP/2 connections the slots share (at least)")
      ->capture_default_str();
  cli.add_option("--streams-per-connection", streams_per_connection,
                 "most slots on one connection; more connections are opened when needed")
      ->capture_default_str();
  cli.add_option("--token", options.token, "bearer token for both gRPC methods")
      ->envname("OSTREL_NODE_TOKEN");
  cli.add_option("--threads", threads, "worker threads")->capture_default_str();
  cli.add_flag("--idle", idle, "hold the slots idle, print the router's RSS growth, exit");
  cli.add_option("--rss-pid", rss_pid, "idle mode: the router's process id");
  cli.add_option("--settle", settle_seconds, "idle mode: seconds to wait before measuring")
      ->capture_default_str();
  cli.add_option("--idle-cpu-seconds", cpu_seconds, "idle mode: seconds of CPU sampling")
      ->capture_default_str();
  cli.add_option("--ready-file", ready_file, "created once every slot is ready");
  CLI11_PARSE(cli, argc, argv);

  auto endpoint = parse_router(router);
  if (!endpoint) {
    std::fprintf(stderr, "Error: --router must be http://HOST:PORT, got %s\n", router.c_str());
    return 2;
  }
  if (options.slots == 0 || connections == 0 || streams_per_connection == 0 || threads == 0) {
    std::fprintf(stderr, "Error: slots, connections, streams and threads must be at least 1\n");
    return 2;
  }
  if (idle && rss_pid <= 0) {
    std::fprintf(stderr, "Error: --idle needs --rss-pid\n");
    return 2;
  }
  options.endpoint = *endpoint;
  options.authority = router.substr(router.find("//") + 2);
  if (const auto slash = options.authority.find('/'); slash != std::string::npos)
    options.authority.resize(slash);
  connections =
      std::max(connections, (options.slots + streams_per_connection - 1) / streams_per_connection);

  if (!ready_file.empty())
    std::remove(ready_file.c_str());
  const std::uint64_t rss_before = idle ? rss_kib(rss_pid) : 0;

  // One single-threaded io_context per thread: no strands, no locks between connections.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < threads; ++i)
    contexts.push_back(std::make_unique<asio::io_context>(1));
  auto stop_all = [&contexts] {
    for (auto& context : contexts)
      context->stop();
  };
  Shared shared;
  shared.instance_id = ostrel::lib::new_uuid_v4();
  asio::co_spawn(*contexts.front(), run_supervisor(options, shared), asio::detached);
  for (std::size_t c = 0; c < connections; ++c) {
    const std::size_t first = options.slots * c / connections;
    const std::size_t last = options.slots * (c + 1) / connections;
    if (first < last)
      asio::co_spawn(*contexts[c % contexts.size()], run_connection(options, shared, first, last),
                     asio::detached);
  }
  asio::signal_set signals(*contexts.front(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec)
      stop_all();
  });

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> pool;
  for (auto& context : contexts) {
    work.push_back(asio::make_work_guard(*context));
    pool.emplace_back([io = context.get()] { io->run(); });
  }

  int code = 0;
  if (idle) {
    wait_ready(shared, options.slots, std::chrono::seconds(40));
    std::this_thread::sleep_for(std::chrono::duration<double>(settle_seconds));
    const std::uint64_t rss_after = rss_kib(rss_pid);
    const double cpu = cpu_percent(rss_pid, std::chrono::duration<double>(cpu_seconds));
    std::printf("%zu %llu %llu %.2f\n", shared.ready_slots.load(),
                static_cast<unsigned long long>(rss_before),
                static_cast<unsigned long long>(rss_after), cpu);
  } else {
    wait_ready(shared, options.slots, std::chrono::seconds(30));
    std::fprintf(stderr, "bench adapter: %zu of %zu slots ready on %zu connections\n",
                 shared.ready_slots.load(), options.slots, connections);
    if (!ready_file.empty() && shared.ready_slots.load() == options.slots) {
      if (std::FILE* file = std::fopen(ready_file.c_str(), "w"))
        std::fclose(file);
    }
    for (auto& thread : pool)
      thread.join();
    std::fprintf(stderr, "bench adapter: %llu requests echoed\n",
                 static_cast<unsigned long long>(shared.requests.load()));
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The coroutines hold each other's connections; the kernel closes the sockets, and the
  // router sees the streams end.
  std::_Exit(code);
}
