/*
 * Tests `SlotGuard`, the lease that `acquire_slot` hands out for one request on a node's slot. The
 * fixture sets up a healthy node n1 with one slot s1 and keeps the peer ends, so tests can read
 * what the lease sends and feed it replies. While a lease is armed it counts in the node's
 * `in_flight`. `complete()` puts the slot back in the idle queue and wakes one waiter, while
 * dropping an armed lease posts a release that offers a Cancel, closes and removes the slot and
 * wakes every waiter. Other tests cover the checks on received frames, moves, stopped executors,
 * stale completions, and `recv_response_frame` racing frames against a body task's result.
 */
#include "router/pool/slot_guard.hpp"
#include "slots_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::router::pool::testing {
namespace {

class LeaseTest : public PoolFixture {
protected:
  void SetUp() override {
    healthy_node("n1");
    peer = add_slot("n1", "s1");
  }

  // Binds the guard to `ioc`, where the release of a dropped armed lease is posted; that is why
  // tests call `drain()` after a drop. It throws if no slot can be leased.
  SlotGuard lease(const std::string& request_id = "req-1") {
    auto guard = pool->acquire_slot(std::nullopt, request_id);
    if (!guard)
      throw std::runtime_error("no slot");
    guard->bind_executor(ioc.get_executor());
    return std::move(*guard);
  }

  std::optional<OutboundItem> next_outbound() { return peer.outbound.try_recv(); }

  SlotPeer peer;
};

TEST_F(LeaseTest, RequestAndResponseThroughTheSlotThenBackToIdle) {
  auto guard = lease();
  EXPECT_EQ(guard.node_id(), "n1");
  // Until it is set, the finish reason is "client_disconnected"; a dropped lease's Cancel and its
  // close reason carry this reason.
  EXPECT_EQ(guard.finish_reason(), "client_disconnected");
  EXPECT_EQ(in_flight("n1"), 1u);
  EXPECT_TRUE(idle("n1").empty());

  EXPECT_TRUE(run(guard.send(frame("req-1", proto::RequestHead{{}, 3}))).ok());
  EXPECT_TRUE(run(guard.send(frame("req-1", proto::Data{"abc"}))).ok());
  EXPECT_EQ(std::get<proto::SlotFrame>(*next_outbound()),
            frame("req-1", proto::RequestHead{{}, 3}));
  EXPECT_EQ(std::get<proto::SlotFrame>(*next_outbound()), frame("req-1", proto::Data{"abc"}));

  run(peer.inbound.send(one(frame("req-1", proto::ResponseHead{200, {}}))));
  auto head = run(guard.recv());
  EXPECT_EQ(std::get<proto::SlotFrame>(head), frame("req-1", proto::ResponseHead{200, {}}));

  // Two waits are registered before the completion, and exactly one of them is woken by the
  // returned slot.
  auto waits = waiters(2);
  guard.complete();
  EXPECT_FALSE(guard.armed());
  EXPECT_EQ(in_flight("n1"), 0u);
  EXPECT_EQ(idle("n1"), std::deque<std::string>{"s1"});
  EXPECT_EQ(woken(waits), 1) << "a returned slot wakes one wait";
  EXPECT_FALSE(next_outbound()) << "a completed lease sends nothing more";
}

// Each case leases s1 afresh. A frame for another request or data above `MAX_DATA_FRAME_BYTES`
// gives DataLoss, data of exactly the limit or a frame without payload passes, and a closed slot
// gives Unavailable.
TEST_F(LeaseTest, ReceiveChecksEveryFrame) {
  struct Case {
    const char* name;
    std::optional<proto::SlotFrame> sent; // nothing: the slot closes
    std::optional<grpc::Status> refusal;
  };
  const std::string limit(proto::MAX_DATA_FRAME_BYTES, 'x');
  const std::vector<Case> cases = {
      {"other request", frame("req-2", proto::BodyEnd{}),
       grpc::make_status(grpc::Code::DataLoss, "data slot returned the wrong request identifier")},
      {"data over the limit", frame("req-1", proto::Data{limit + "x"}),
       grpc::make_status(grpc::Code::DataLoss, "response data frame exceeds the size limit")},
      {"data at the limit", frame("req-1", proto::Data{limit}), std::nullopt},
      {"no payload", frame("req-1", std::monostate{}), std::nullopt},
      {"slot closed", std::nullopt,
       grpc::make_status(grpc::Code::Unavailable, "data slot request stream closed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto guard = lease();
    if (c.sent)
      run(peer.inbound.send(one(*c.sent)));
    else
      guard.slot()->close("outbound data stream ended");
    auto result = run(guard.recv());
    if (c.refusal)
      EXPECT_EQ(std::get<grpc::Status>(result), *c.refusal);
    else
      EXPECT_EQ(std::get<proto::SlotFrame>(result), *c.sent);
    // If a frame was sent, the slot is still open and `complete()` returns it for the next case.
    // In the closed case the lease is dropped instead, `drain()` lets the posted release remove
    // s1, and a new s1 is added.
    if (c.sent) {
      guard.complete();
    } else {
      { auto dropped = std::move(guard); }
      drain();
      peer = add_slot("n1", "s1");
    }
  }
}

// The move leaves only `moved` armed, so leaving the scope runs one release with
// "tunnel_disconnected", and `in_flight` drops from 1 to 0, not below.
TEST_F(LeaseTest, ArmedDropOffersCancelRetiresTheSlotAndCountsOnce) {
  {
    auto guard = lease();
    guard.set_finish_reason("tunnel_disconnected");
    auto moved = std::move(guard);
    EXPECT_FALSE(guard.armed()) << "a move disarms the source";
    EXPECT_TRUE(moved.armed());
  }
  auto waits = waiters(3);
  drain(); // the release runs as its own task
  auto cancel = next_outbound();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<proto::SlotFrame>(*cancel),
            frame("req-1", proto::Cancel{"tunnel_disconnected"}));
  EXPECT_FALSE(has_slot("n1", "s1"));
  EXPECT_TRUE(idle("n1").empty());
  // The slot is closed with the lease's finish reason.
  EXPECT_EQ(peer.slot->close_reason(), "tunnel_disconnected");
  EXPECT_EQ(in_flight("n1"), 0u);
  EXPECT_EQ(woken(waits), 3) << "an abandoned lease wakes every wait";
  EXPECT_FALSE(pool->acquire_slot(std::nullopt, "req-2")) << "a retired slot is never leased";
}

TEST_F(LeaseTest, DroppingACompletedLeaseDoesNothing) {
  {
    auto guard = lease();
    guard.complete();
    guard.complete();
  }
  drain();
  EXPECT_FALSE(next_outbound());
  EXPECT_TRUE(has_slot("n1", "s1"));
  EXPECT_EQ(idle("n1"), std::deque<std::string>{"s1"});
}

// Assigning `b` into `a` abandons `a`'s own lease: its slot is removed and `in_flight` goes from 2
// to 1, while `a` now holds req-b and must still be completed.
TEST_F(LeaseTest, MoveAssignmentAbandonsTheLeaseItReplaces) {
  auto second = add_slot("n1", "s2");
  auto a = lease("req-a");
  auto b = lease("req-b");
  EXPECT_EQ(in_flight("n1"), 2u);
  const auto a_slot = a.slot()->slot_id();
  a = std::move(b);
  drain();
  EXPECT_EQ(in_flight("n1"), 1u);
  EXPECT_FALSE(has_slot("n1", a_slot));
  EXPECT_EQ(a.request_id(), "req-b");
  a.complete();
}

// The two sends fill both outbound places, so the Cancel offered by the drop finds no room and is
// lost. The slot still closes with the default reason, and `in_flight` still drops.
TEST_F(LeaseTest, CancelIsLostWhenTheOutboundQueueIsFull) {
  auto guard = lease();
  EXPECT_TRUE(run(guard.send(frame("req-1", proto::Data{"1"}))).ok());
  EXPECT_TRUE(run(guard.send(frame("req-1", proto::Data{"2"}))).ok());
  { auto dropped = std::move(guard); }
  drain();
  EXPECT_EQ(std::get<proto::SlotFrame>(*next_outbound()), frame("req-1", proto::Data{"1"}));
  EXPECT_EQ(std::get<proto::SlotFrame>(*next_outbound()), frame("req-1", proto::Data{"2"}));
  EXPECT_FALSE(next_outbound());
  EXPECT_EQ(peer.slot->close_reason(), "client_disconnected");
  EXPECT_EQ(in_flight("n1"), 0u);
}

// When the executor is stopped, dropping the lease releases at once. In the second part the
// release is posted to `other`, which never runs it; it runs when `other` is destroyed at the end
// of the scope.
TEST_F(LeaseTest, ReleaseRunsWhenTheExecutorHasStoppedOrGoesAway) {
  {
    auto guard = lease();
    ioc.stop();
  }
  EXPECT_EQ(in_flight("n1"), 0u) << "released at once on a stopped executor";
  EXPECT_FALSE(has_slot("n1", "s1"));

  // Posted to a context that is destroyed before running it: released on destruction.
  peer = add_slot("n1", "s1");
  {
    asio::io_context other;
    auto guard = pool->acquire_slot(std::nullopt, "req-2");
    ASSERT_TRUE(guard);
    guard->bind_executor(other.get_executor());
    guard.reset();
    EXPECT_EQ(in_flight("n1"), 1u) << "still queued";
  }
  EXPECT_EQ(in_flight("n1"), 0u);
  EXPECT_FALSE(has_slot("n1", "s1"));
}

// `disconnect_all_slots` closes the leased slot. Completing then lowers `in_flight` and wakes one
// waiter but does not put the closed slot back as idle.
TEST_F(LeaseTest, CompletingAfterTheSlotClosedLowersInFlightWithoutQueueingIt) {
  auto guard = lease();
  pool->with_state([](PoolState& state) {
    disconnect_all_slots(state.nodes[0], "Ostrel Server instance changed");
  });
  auto waits = waiters(2);
  guard.complete();
  EXPECT_EQ(in_flight("n1"), 0u);
  EXPECT_TRUE(idle("n1").empty());
  EXPECT_EQ(woken(waits), 1);
}

// With the node gone, completing finds nothing to update, so no waiter is woken.
TEST_F(LeaseTest, CompletingOnARemovedNodeChangesNothingAndWakesNobody) {
  auto guard = lease();
  pool->with_state([](PoolState& state) {
    state.nodes.clear();
    state.index.clear();
  });
  auto waits = waiters(1);
  guard.complete();
  EXPECT_EQ(woken(waits), 0);
}

// The first removal matches the leased slot's connection id and removes it; the new s1 has a fresh
// connection, so the second removal with the old id is ignored.
TEST_F(LeaseTest, CompletingASlotReplacedByANewerConnectionDoesNotQueueIt) {
  auto guard = lease();
  peer.inbound = {};
  pool->remove_slot("n1", "s1", guard.slot()->connection_id(), "outbound data stream ended");
  auto newer = add_slot("n1", "s1");
  // A stale removal for the old connection leaves the newer slot alone.
  pool->remove_slot("n1", "s1", guard.slot()->connection_id(), "late");
  EXPECT_TRUE(has_slot("n1", "s1"));
  EXPECT_FALSE(newer.slot->is_closed());
  // Completing the old lease queues "s1" once, for the newer slot only; nothing is added for the
  // old one.
  guard.complete();
  EXPECT_EQ(idle("n1"), std::deque<std::string>{"s1"}) << "only the newer slot's own entry";
}

// `in_flight` is set to 0 behind the lease's back; both the complete and the drop must leave it at
// 0 instead of wrapping round.
TEST_F(LeaseTest, InFlightNeverGoesBelowZero) {
  auto guard = lease();
  edit_node("n1", [](NodeEntry& n) { n.in_flight = 0; });
  guard.complete();
  EXPECT_EQ(in_flight("n1"), 0u);
  auto other = lease("req-2");
  edit_node("n1", [](NodeEntry& n) { n.in_flight = 0; });
  { auto dropped = std::move(other); }
  drain();
  EXPECT_EQ(in_flight("n1"), 0u);
}

// `recv_response_frame(guard, poll, body_done)` returns a `ResponseWait` holding either a frame
// (or a failure status) or the body task's result. When the third argument is true, only frames
// count. A queued frame is taken before the body is polled, and when the slot has closed, the
// closed status wins over a ready body result, which stays in the channel.
TEST_F(LeaseTest, ResponseFrameOrBodyTaskWhicheverComesFirst) {
  auto guard = lease();
  // The body task, as a channel holding its one result.
  auto [body_tx, body_rx] = lib::make_channel<int>(1);
  // Polls the channel without waiting: nullopt while the body task is still running, its value
  // once it has sent one.
  auto body_result = [&rx = body_rx] { return rx.try_recv(); };
  using Result = ResponseWait<int>;

  int result = 7;
  body_tx.try_send(result);
  auto first = run(recv_response_frame(guard, body_result, false));
  EXPECT_FALSE(first.frame);
  EXPECT_EQ(first.body, 7);

  // With the body task seen finished, only frames count.
  std::optional<Result> second;
  spawn(recv_response_frame(guard, body_result, true), second);
  drain();
  EXPECT_FALSE(second);
  run(peer.inbound.send(one(frame("req-1", proto::ResponseHead{201, {}}))));
  ASSERT_TRUE(run_until([&] { return second.has_value(); }));
  ASSERT_TRUE(second->frame);
  EXPECT_EQ(std::get<proto::SlotFrame>(*second->frame),
            frame("req-1", proto::ResponseHead{201, {}}));
  EXPECT_FALSE(second->body);

  // A queued frame is taken before the body task is asked.
  run(peer.inbound.send(one(frame("req-1", proto::BodyEnd{}))));
  body_tx.try_send(result);
  auto third = run(recv_response_frame(guard, body_result, false));
  ASSERT_TRUE(third.frame);
  EXPECT_EQ(std::get<proto::SlotFrame>(*third.frame), frame("req-1", proto::BodyEnd{}));
  EXPECT_FALSE(third.body);
  EXPECT_EQ(body_result(), 7);

  // A task that ends while the frame wait runs wakes it; the wait hands back its result.
  std::optional<Result> fourth;
  spawn(recv_response_frame(guard, body_result, false), fourth);
  drain();
  EXPECT_FALSE(fourth);
  body_tx.try_send(result);
  guard.slot()->wake_reader();
  ASSERT_TRUE(run_until([&] { return fourth.has_value(); }));
  EXPECT_FALSE(fourth->frame);
  EXPECT_EQ(fourth->body, 7);

  // The slot closing as the task fails on it: the closed slot is what the wait reports.
  std::optional<Result> fifth;
  spawn(recv_response_frame(guard, body_result, false), fifth);
  drain();
  body_tx.try_send(result);
  guard.slot()->close("gone");
  guard.slot()->wake_reader();
  ASSERT_TRUE(run_until([&] { return fifth.has_value(); }));
  ASSERT_TRUE(fifth->frame);
  EXPECT_EQ(std::get<grpc::Status>(*fifth->frame).code, grpc::Code::Unavailable);
  EXPECT_FALSE(fifth->body);
  EXPECT_EQ(body_result(), 7);
  // The same when both had happened before the wait.
  body_tx.try_send(result);
  auto sixth = run(recv_response_frame(guard, body_result, false));
  ASSERT_TRUE(sixth.frame);
  EXPECT_EQ(std::get<grpc::Status>(*sixth.frame).code, grpc::Code::Unavailable);
  EXPECT_FALSE(sixth.body);
  EXPECT_EQ(body_result(), 7);
}

// A wake left on the slot by req-1 must not end req-2's wait early; the wait ends only when
// req-2's own frame arrives.
TEST_F(LeaseTest, AWakeLeftByAFinishedRequestDoesNotEndTheNextLeasesWait) {
  auto first = lease("req-1");
  first.slot()->wake_reader(); // its body task ended after the answer was read
  first.complete();

  auto next = lease("req-2");
  auto still_running = []() -> std::optional<int> { return std::nullopt; };
  std::optional<ResponseWait<int>> got;
  spawn(recv_response_frame(next, still_running, false), got);
  drain();
  EXPECT_FALSE(got);
  run(peer.inbound.send(one(frame("req-2", proto::ResponseHead{200, {}}))));
  ASSERT_TRUE(run_until([&] { return got.has_value(); }));
  ASSERT_TRUE(got->frame);
  EXPECT_EQ(std::get<proto::SlotFrame>(*got->frame), frame("req-2", proto::ResponseHead{200, {}}));
  next.complete();
}

// Twenty rounds repeat the case where the frame and the body result both wake the wait in the same
// turn.
TEST_F(LeaseTest, AFrameAndTheBodyResultArrivingTogetherAreBothKept) {
  for (int round = 0; round < 20; ++round) {
    auto guard = lease("req-" + std::to_string(round));
    auto [body_tx, body_rx] = lib::make_channel<int>(1);
    auto body_result = [&rx = body_rx] { return rx.try_recv(); };
    std::optional<ResponseWait<int>> got;
    spawn(recv_response_frame(guard, body_result, false), got);
    drain();
    ASSERT_FALSE(got);
    // Both wake the wait in the same turn.
    auto head = one(frame("req-" + std::to_string(round), proto::ResponseHead{200, {}}));
    ASSERT_EQ(peer.inbound.try_send(head), lib::TrySend::Sent);
    int result = round;
    body_tx.try_send(result);
    guard.slot()->wake_reader();
    ASSERT_TRUE(run_until([&] { return got.has_value(); }));
    // Whichever of the two was not returned must still be readable from the slot or from the
    // channel, so neither is lost.
    const bool frame_kept = got->frame.has_value() || guard.try_recv().has_value();
    const bool body_kept = got->body.has_value() || body_rx.try_recv().has_value();
    EXPECT_TRUE(frame_kept) << round;
    EXPECT_TRUE(body_kept) << round;
    guard.complete();
  }
}

} // namespace
} // namespace ostrel::router::pool::testing
