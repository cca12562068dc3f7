#pragma once
// A pool with an injected clock and random source, nodes set up directly in its table, and
// slots whose far ends (the outbound reader, the inbound writer) the test holds.

#include "pool_error_printer.hpp"
#include "router/pool/data_slot.hpp"
#include "router/pool/node_pool.hpp"
#include "router/pool/slot_guard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::router::pool::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The far ends of one slot, as its stream tasks would hold them.
struct SlotPeer {
  std::shared_ptr<DataSlot> slot;
  lib::Receiver<OutboundItem> outbound;
  lib::Sender<SlotFrames> inbound;
};

inline proto::SlotFrame frame(std::string request_id, proto::Payload payload) {
  return proto::SlotFrame{std::move(request_id), std::move(payload)};
}

// One frame as the inbound side hands it on: an item of its own.
inline SlotFrames one(proto::SlotFrame frame) {
  SlotFrames frames;
  frames.push_back(std::move(frame));
  return frames;
}

class PoolFixture : public ::testing::Test {
protected:
  explicit PoolFixture(RouterConfig config = {}) {
    pool = NodePool::create(std::move(config), NodePool::Options{[this] { return fake_now; },
                                                                 [this] { return next_random(); }});
  }

  void TearDown() override {
    drain();
    // Nothing outlives its request: no lease counted, no permit taken.
    pool->with_state([](PoolState& state) {
      for (const auto& node : state.nodes)
        EXPECT_EQ(node.in_flight, 0u) << node.node_id;
    });
    EXPECT_EQ(pool->queue()->available(), pool->config().max_queued_requests);
  }

  // Random values handed out in order; then zeros.
  std::uint64_t next_random() {
    ++draws;
    if (randoms.empty())
      return 0;
    auto value = randoms.front();
    randoms.pop_front();
    return value;
  }

  // A Healthy node with a control stream.
  void healthy_node(const std::string& id, std::uint64_t workers = 4, std::uint64_t busy = 0) {
    pool->with_state([&](PoolState& state) {
      auto& node = state.nodes[ensure_node(state, id, fake_now)];
      node.state = NodeState::Healthy;
      node.control_connection_id = "control-" + id;
      node.detached_since.reset();
      node.server_instance_id = "instance-" + id;
      node.worker_count = workers;
      node.busy_workers = busy;
    });
  }

  template <class F> void edit_node(const std::string& id, F&& f) {
    pool->with_state([&](PoolState& state) { f(state.nodes.at(state.index.at(id))); });
  }

  template <class T, class F> T read_node(const std::string& id, F&& f) {
    return pool->with_state(
        [&](PoolState& state) -> T { return f(state.nodes.at(state.index.at(id))); });
  }

  std::uint64_t in_flight(const std::string& id) {
    return read_node<std::uint64_t>(id, [](NodeEntry& n) { return n.in_flight; });
  }
  std::deque<std::string> idle(const std::string& id) {
    return read_node<std::deque<std::string>>(id, [](NodeEntry& n) { return n.idle_slots; });
  }
  bool has_slot(const std::string& id, const std::string& slot_id) {
    return read_node<bool>(id, [&](NodeEntry& n) { return n.slots.contains(slot_id); });
  }

  // A new slot of the node, registered; the test holds its far ends.
  SlotPeer add_slot(const std::string& node, const std::string& slot_id,
                    SlotConnectionId connection_id = new_slot_connection_id()) {
    auto ends = make_data_slot(node, slot_id, connection_id);
    auto refused = pool->register_slot(ends.slot, "instance-" + node);
    EXPECT_FALSE(refused) << ::testing::PrintToString(refused);
    return SlotPeer{std::move(ends.slot), std::move(ends.outbound), std::move(ends.inbound)};
  }

  // Runs the io_context until `done` holds, at most `limit`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      ioc.restart();
      ioc.run_for(5ms);
    }
    return true;
  }

  // Runs what is ready now (posted releases, wake-ups).
  void drain() {
    ioc.restart();
    ioc.poll();
  }

  // Starts `task` on a strand of its own; the result lands in `out`.
  template <class T> void spawn(asio::awaitable<T> task, std::optional<T>& out) {
    asio::co_spawn(
        asio::make_strand(ioc),
        [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
          co_return co_await std::move(t);
        }(std::move(task)),
        [&out](std::exception_ptr error, std::optional<T> value) {
          if (error)
            std::rethrow_exception(error);
          out = std::move(value);
        });
  }

  // Runs `task` to its end on a strand.
  template <class T> T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 5000ms) {
    std::optional<T> out;
    spawn(std::move(task), out);
    EXPECT_TRUE(run_until([&] { return out.has_value(); }, limit)) << "task did not finish";
    if (!out)
      throw std::runtime_error("task did not finish");
    return std::move(*out);
  }

  // Registers `n` waits on the pool's notification now.
  std::vector<lib::Notify::Waiter> waiters(int n) {
    std::vector<lib::Notify::Waiter> out;
    for (int i = 0; i < n; ++i)
      out.push_back(pool->notify().waiter());
    return out;
  }

  // How many of `waits` have been woken; a wait counts as not woken when it has not
  // completed within a short grace.
  int woken(std::vector<lib::Notify::Waiter>& waits) {
    int count = 0;
    for (auto& waiter : waits) {
      std::optional<bool> done;
      spawn(
          [](lib::Notify::Waiter& w) -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer grace(co_await asio::this_coro::executor, 50ms);
            auto first = co_await (w.wait() || grace.async_wait(asio::use_awaitable));
            co_return first.index() == 0;
          }(waiter),
          done);
      run_until([&] { return done.has_value(); });
      count += done.value_or(false) ? 1 : 0;
    }
    return count;
  }

  asio::io_context ioc;
  Instant fake_now = Instant{} + std::chrono::hours(1);
  std::deque<std::uint64_t> randoms;
  int draws = 0;
  std::shared_ptr<NodePool> pool;
};

} // namespace ostrel::router::pool::testing
