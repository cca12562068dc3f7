/*
 * Tests how NodePool hands out data slots. acquire_slot is the immediate path, choosing a node by
 * preference, eligibility, load and a pick counter. wait_for_slot takes a queue permit when no
 * slot is free and waits to be woken. PoolFixture supplies the pool, a fake clock fake_now, a
 * draws count and helpers that add nodes and slots. Requests run as coroutines on the io_context,
 * driven by drain and run_until. Every lease must be completed so that its slot returns to the
 * node's idle list. permits_taken is the queue capacity minus the permits still available.
 */
#include "lib/http/exchange.hpp"
#include "router/http/transfer.hpp"
#include "router/pool/slot_choice.hpp"
#include "router/pool/slot_guard.hpp"
#include "slots_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace ostrel::router::pool::testing {
namespace {

using Admission = std::variant<SlotGuard, AdmissionError>;

// Sets only the queue limits and leaves every other setting at its default.
RouterConfig queue_config(std::uint64_t max_queued, lib::Duration wait) {
  RouterConfig config;
  config.max_queued_requests = max_queued;
  config.queue_wait_timeout = wait;
  return config;
}

class AdmissionTest : public PoolFixture {
protected:
  // Five queue places and a 30-second wait ({seconds, nanoseconds}), long enough that no wait in
  // these tests times out.
  AdmissionTest() : PoolFixture(queue_config(5, {30, 0})) {}

  // Completes the lease at once so the slot is idle again for the next call. Returns an empty
  // string when nothing could be leased.
  std::string leased_node(std::optional<std::string_view> preferred = std::nullopt) {
    auto lease = pool->acquire_slot(preferred, "req");
    if (!lease)
      return "";
    std::string node = lease->node_id();
    lease->complete();
    return node;
  }

  // Starts `count` requests that wait for a slot.
  std::vector<std::optional<Admission>> queued(int count) {
    // Each slot in out is filled when that request's wait ends. drain leaves each request either
    // finished or parked holding a permit.
    std::vector<std::optional<Admission>> out(count);
    for (int i = 0; i < count; ++i)
      spawn(pool->wait_for_slot(std::nullopt, "req-" + std::to_string(i)), out[i]);
    drain();
    return out;
  }
  static int finished(const std::vector<std::optional<Admission>>& requests) {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [](const auto& r) { return r.has_value(); }));
  }
  std::uint64_t permits_taken() {
    return pool->config().max_queued_requests - pool->queue()->available();
  }
};

TEST_F(AdmissionTest, PreferredNodeWinsOnlyWhileEligible) {
  healthy_node("busy", 4, 4);
  healthy_node("idle", 4, 0);
  auto busy_slot = add_slot("busy", "s1");
  auto idle_slot = add_slot("idle", "s1");
  // The preferred node wins even when it is the busier of the two. Without a preference the idle
  // node is chosen.
  EXPECT_EQ(leased_node("busy"), "busy") << "whatever its load";
  EXPECT_EQ(leased_node(), "idle");

  struct Case {
    const char* name;
    std::function<void(NodeEntry&)> make_ineligible;
  };
  // Each case makes busy ineligible in a different way; a request that prefers it must fall back
  // to idle rather than fail.
  const std::vector<Case> cases = {
      {"cooling down", [this](NodeEntry& n) { n.not_before = fake_now + 1s; }},
      {"unhealthy", [](NodeEntry& n) { n.state = NodeState::Unhealthy; }},
      {"detached", [](NodeEntry& n) { n.control_connection_id.reset(); }},
      {"no idle slot", [](NodeEntry& n) { n.idle_slots.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node is saved and restored around each case, so every case starts with busy eligible
    // again.
    NodeEntry saved = read_node<NodeEntry>("busy", [](NodeEntry& n) { return n; });
    edit_node("busy", c.make_ineligible);
    EXPECT_EQ(leased_node("busy"), "idle");
    edit_node("busy", [&](NodeEntry& n) { n = saved; });
  }
  // A preferred node that the pool does not know also falls back to the normal choice.
  EXPECT_EQ(leased_node("unknown"), "idle");
}

TEST_F(AdmissionTest, PickCounterAndLoadDecideBetweenTwoNodes) {
  healthy_node("a", 2);
  healthy_node("b", 2);
  auto a1 = add_slot("a", "s1");
  auto a2 = add_slot("a", "s2");
  auto b1 = add_slot("b", "s1");
  // Both idle: draws of 0 compare a (first draw) with b; equal picks, so a.
  auto first = pool->acquire_slot(std::nullopt, "r1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->node_id(), "a");
  // a now carries one request (1 of 2 workers), b none: b.
  auto second = pool->acquire_slot(std::nullopt, "r2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->node_id(), "b");
  // Only a has an idle slot left: chosen without a draw.
  const int draws_before = draws;
  auto third = pool->acquire_slot(std::nullopt, "r3");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->node_id(), "a");
  EXPECT_EQ(draws, draws_before);
  // last_pick holds the pick_counter value of the node's latest pick: a was picked third (3) and b
  // second (2), and the counter ends at 3.
  EXPECT_EQ(read_node<std::uint64_t>("a", [](NodeEntry& n) { return n.last_pick; }), 3u);
  EXPECT_EQ(read_node<std::uint64_t>("b", [](NodeEntry& n) { return n.last_pick; }), 2u);
  EXPECT_EQ(pool->with_state([](PoolState& s) { return s.pick_counter; }), 3u);
  EXPECT_EQ(in_flight("a"), 2u);
  for (auto* lease : {&first, &second, &third})
    (*lease)->complete();
}

TEST_F(AdmissionTest, IdleIdWithoutItsSlotIsDroppedAndNothingElseTried) {
  healthy_node("a");
  auto slot = add_slot("a", "s1");
  // A stale id is pushed to the front of a's idle list. The acquire fails instead of moving on to
  // s1, the stale id is removed, and the next acquire succeeds.
  edit_node("a", [](NodeEntry& n) { n.idle_slots.push_front("ghost"); });
  EXPECT_FALSE(pool->acquire_slot(std::nullopt, "r"));
  EXPECT_EQ(idle("a"), std::deque<std::string>{"s1"});
  EXPECT_EQ(in_flight("a"), 0u);
  EXPECT_EQ(leased_node(), "a");
}

TEST_F(AdmissionTest, FreeSlotIsTakenAtOnceWithoutAPermit) {
  healthy_node("a");
  auto slot = add_slot("a", "s1");
  auto lease = run(pool->wait_for_slot(std::nullopt, "r"));
  // Index 0 is the SlotGuard alternative. A free slot is taken without touching the queue.
  ASSERT_EQ(lease.index(), 0u);
  EXPECT_EQ(permits_taken(), 0u);
  std::get<SlotGuard>(lease).complete();
}

TEST_F(AdmissionTest, FullQueueIsAnsweredAtOnceYetAFreeSlotIsStillServed) {
  healthy_node("a");
  auto slot = add_slot("a", "s1");
  // A Recovering node is not eligible, so all five requests queue and use all five permits. The
  // sixth is refused at once with QueueFull rather than waiting.
  edit_node("a", [](NodeEntry& n) { n.state = NodeState::Recovering; });
  auto waiting = queued(5);
  EXPECT_EQ(finished(waiting), 0);
  EXPECT_EQ(permits_taken(), 5u);
  EXPECT_EQ(std::get<AdmissionError>(run(pool->wait_for_slot(std::nullopt, "late"))),
            AdmissionError::QueueFull);

  // The node turns eligible without a wake-up: a new request takes its slot although
  // others are queued.
  edit_node("a", [](NodeEntry& n) { n.state = NodeState::Healthy; });
  auto served = run(pool->wait_for_slot(std::nullopt, "lucky"));
  ASSERT_EQ(served.index(), 0u);
  std::get<SlotGuard>(served).complete();

  // Each returned slot wakes one queued request, which takes it and returns it in turn.
  ASSERT_TRUE(run_until([&] {
    for (auto& r : waiting)
      if (r && r->index() == 0 && std::get<SlotGuard>(*r).armed())
        std::get<SlotGuard>(*r).complete();
    return finished(waiting) == 5;
  }));
  EXPECT_EQ(permits_taken(), 0u);
}

TEST_F(AdmissionTest, ReturnedSlotWakesOneOfFiveAndANewSlotWakesAll) {
  healthy_node("a");
  auto slot = add_slot("a", "s1");
  auto held = pool->acquire_slot(std::nullopt, "holder");
  ASSERT_TRUE(held);
  held->bind_executor(ioc.get_executor());

  auto waiting = queued(5);
  EXPECT_EQ(finished(waiting), 0);
  held->complete();
  // Completing the held lease returns one slot. The drain that follows confirms it woke exactly
  // one waiter.
  ASSERT_TRUE(run_until([&] { return finished(waiting) == 1; }));
  drain();
  EXPECT_EQ(finished(waiting), 1) << "one wake-up, one request";

  // The one served returns nothing yet; four new slots make everybody look again.
  for (int i = 2; i <= 5; ++i)
    add_slot("a", "s" + std::to_string(i));
  ASSERT_TRUE(run_until([&] { return finished(waiting) == 5; }));
  for (auto& r : waiting)
    std::get<SlotGuard>(*r).complete();
  EXPECT_EQ(permits_taken(), 0u);
}

TEST_F(AdmissionTest, CancelledWaitGivesItsPermitBack) {
  asio::cancellation_signal cancel;
  bool ended = false;
  // The wait runs bound to a cancellation slot. A terminal cancel must end the coroutine and give
  // its permit back to the queue.
  asio::co_spawn(
      asio::make_strand(ioc),
      [](std::shared_ptr<NodePool> p) -> asio::awaitable<void> {
        co_await p->wait_for_slot(std::nullopt, "gone");
      }(pool),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  drain();
  EXPECT_EQ(permits_taken(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return ended; }));
  EXPECT_EQ(permits_taken(), 0u);
}

TEST_F(AdmissionTest, CoolDownKeepsTheNodeOutUntilItEndsOrAHealthyStatus) {
  healthy_node("a");
  auto slot = add_slot("a", "s1");
  pool->cool_down("a");
  pool->cool_down("unknown"); // skipped
  EXPECT_FALSE(pool->acquire_slot(std::nullopt, "r"));
  // After 999 ms the node is still cooling down. At exactly 1000 ms, the default
  // status_check_interval, it is eligible again, so the boundary is inclusive.
  fake_now += 999ms;
  EXPECT_FALSE(pool->acquire_slot(std::nullopt, "r"));
  fake_now += 1ms; // exactly status_check_interval later
  EXPECT_EQ(leased_node(), "a");

  pool->cool_down("a");
  EXPECT_FALSE(pool->acquire_slot(std::nullopt, "r"));
  proto::SupervisorStatus status;
  status.node_id = "a";
  status.server_healthy = true;
  status.supervisor_instance_id = "sup-a";
  status.server_instance_id = "instance-a";
  status.worker_count = 4;
  // A healthy status for a ends a second cool-down before its time; the test requires the string
  // alternative from record_status.
  ASSERT_TRUE(std::holds_alternative<std::string>(
      pool->record_status(status, "control-a", std::string_view("a"))));
  EXPECT_EQ(leased_node(), "a") << "a healthy status ends the cool-down";
}

TEST_F(AdmissionTest, CoolDownWakesQueuedRequests) {
  auto waiting = queued(2);
  // The waiter is taken before cool_down so that the wake-up it fires is seen. Even an unknown
  // node wakes everybody.
  auto w = pool->notify().waiter();
  pool->cool_down("nobody"); // an unknown node still wakes everybody
  std::optional<std::monostate> done;
  spawn(
      [](lib::Notify::Waiter& wt) -> asio::awaitable<std::monostate> {
        co_await wt.wait();
        co_return std::monostate{};
      }(w),
      done);
  EXPECT_TRUE(run_until([&] { return done.has_value(); }));
  // The queued requests looked again and wait on; end them by giving them a slot each.
  healthy_node("a");
  auto s1 = add_slot("a", "s1");
  auto s2 = add_slot("a", "s2");
  ASSERT_TRUE(run_until([&] { return finished(waiting) == 2; }));
  for (auto& r : waiting)
    std::get<SlotGuard>(*r).complete();
}

class NoQueueTest : public PoolFixture {
protected:
  NoQueueTest() : PoolFixture(queue_config(0, {30, 0})) {}
};

TEST_F(NoQueueTest, EveryRequestWithoutASlotIsRefusedAsQueueFull) {
  // With no queue places, a request that cannot get a slot at once is refused with QueueFull; a
  // free slot is still served.
  EXPECT_EQ(std::get<AdmissionError>(run(pool->wait_for_slot(std::nullopt, "r"))),
            AdmissionError::QueueFull);
  healthy_node("a");
  auto slot = add_slot("a", "s1");
  auto lease = run(pool->wait_for_slot(std::nullopt, "r"));
  ASSERT_EQ(lease.index(), 0u);
  std::get<SlotGuard>(lease).complete();
}

class ZeroWaitTest : public PoolFixture {
protected:
  ZeroWaitTest() : PoolFixture(queue_config(4, {0, 0})) {}
};

TEST_F(ZeroWaitTest, OneMoreAttemptThenQueueTimeout) {
  // With zero wait and free queue places, the result is QueueTimeout, not QueueFull.
  EXPECT_EQ(std::get<AdmissionError>(run(pool->wait_for_slot(std::nullopt, "r"))),
            AdmissionError::QueueTimeout);

  // The second attempt is real: a cool-down that ends between the two attempts (each reads
  // the clock once) lets it lease the slot.
  int clock_reads = 0;
  auto clocked = NodePool::create(
      queue_config(4, {0, 0}),
      NodePool::Options{[&] { return ++clock_reads <= 1 ? fake_now : fake_now + 1ns; },
                        [] { return std::uint64_t{0}; }});
  clocked->with_state([&](PoolState& state) {
    auto& node = state.nodes[ensure_node(state, "a", fake_now)];
    node.state = NodeState::Healthy;
    node.control_connection_id = "control-a";
    node.worker_count = 1;
    node.not_before = fake_now + 1ns;
  });
  auto ends = make_data_slot("a", "s1", new_slot_connection_id());
  // The test expects an empty or false result from register_slot here.
  ASSERT_FALSE(clocked->register_slot(ends.slot, "instance-a"));
  // Reads made during setup are cleared, so the count below covers only the two attempts of
  // wait_for_slot.
  clock_reads = 0;
  auto lease = run(clocked->wait_for_slot(std::nullopt, "r"));
  ASSERT_EQ(lease.index(), 0u) << "the second attempt found the slot";
  EXPECT_EQ(clock_reads, 2);
  std::get<SlotGuard>(lease).complete();
  // The lease is completed and the permit is returned, so all four queue places are free again.
  EXPECT_EQ(clocked->queue()->available(), 4u);
}

class ShortWaitTest : public PoolFixture {
protected:
  // {0, 50'000'000} is a 50 ms wait.
  ShortWaitTest() : PoolFixture(queue_config(4, {0, 50'000'000})) {}
};

TEST_F(ShortWaitTest, DeadlinePassesWithoutASlot) {
  healthy_node("a");
  auto slot = add_slot("a", "s1");
  auto held = pool->acquire_slot(std::nullopt, "holder");
  ASSERT_TRUE(held);
  auto result = run(pool->wait_for_slot(std::nullopt, "r"));
  // The holder keeps the only slot, so the 50 ms deadline passes. The request gets QueueTimeout
  // and its permit is returned.
  EXPECT_EQ(std::get<AdmissionError>(result), AdmissionError::QueueTimeout);
  EXPECT_EQ(pool->queue()->available(), 4u);
  held->complete();
}

// A client whose leaving the test decides; it never gets an answer.
class LeavingClient final : public ostrel::http::Response {
public:
  // The timer is set to the largest time point, so wait_peer_gone blocks until leave cancels it.
  explicit LeavingClient(asio::any_io_executor executor)
      : gone_(executor, asio::steady_timer::time_point::max()) {}
  asio::awaitable<bool> write_head(unsigned, ostrel::http::Headers, bool) override {
    co_return false;
  }
  asio::awaitable<bool> write_body(std::string) override { co_return false; }
  asio::awaitable<bool> finish(ostrel::http::Headers) override { co_return false; }
  void abort() override {}
  asio::awaitable<void> wait_peer_gone() override {
    // as_tuple makes the cancelled wait return its error as a value instead of throwing, so the
    // coroutine simply ends.
    co_await gone_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  bool peer_gone() const override { return left_; }
  void on_peer_gone(std::function<void()>) override {}
  // Marks the client gone and wakes any wait_peer_gone in progress.
  void leave() {
    left_ = true;
    gone_.cancel();
  }

private:
  asio::steady_timer gone_;
  bool left_ = false;
};

// The request's wait for a slot, raced against its client's leaving as the handler races it:
// a slot handed over in the same turn as the client leaves is the caller's to give back,
// not dropped armed (which would send a Cancel for a request never sent and retire a good
// slot).
TEST_F(AdmissionTest, SlotGrantedAsTheClientLeavesIsHandedBack) {
  healthy_node("a");
  auto slot = add_slot("a", "s1");
  auto held = pool->acquire_slot(std::nullopt, "holder");
  ASSERT_TRUE(held);
  auto strand = asio::make_strand(ioc);
  LeavingClient client(strand);
  std::optional<std::optional<Admission>> outcome;
  asio::co_spawn(
      strand,
      [](LeavingClient& c,
         std::shared_ptr<NodePool> p) -> asio::awaitable<std::optional<Admission>> {
        auto wait = p->wait_for_slot(std::nullopt, "r");
        co_return co_await router::http::unless_peer_gone(c, std::move(wait));
      }(client, pool),
      [&](std::exception_ptr error, std::optional<Admission> value) {
        if (error)
          std::rethrow_exception(error);
        outcome = std::move(value);
      });
  drain();
  ASSERT_EQ(permits_taken(), 1u) << "queued";
  // In one turn: the client leaves, then the slot comes free.
  asio::post(strand, [&] {
    client.leave();
    held->complete();
  });
  ASSERT_TRUE(run_until([&] { return outcome.has_value(); }));
  drain();
  EXPECT_TRUE(has_slot("a", "s1")) << "the slot was retired";
  // The caller receives the SlotGuard. Completing it puts s1 back on the idle list instead of
  // losing the slot.
  ASSERT_TRUE(outcome->has_value());
  auto* lease = std::get_if<SlotGuard>(&**outcome);
  ASSERT_NE(lease, nullptr);
  lease->complete();
  EXPECT_EQ(idle("a"), std::deque<std::string>{"s1"});
}

} // namespace
} // namespace ostrel::router::pool::testing
