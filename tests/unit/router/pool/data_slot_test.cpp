/*
 * Tests a data slot from both of its ends: frames the slot sends come out of `ends.outbound`, and
 * frames fed into `ends.inbound` come out of `slot.recv()` or `try_recv()`. The outbound queue
 * holds two items, so a third `send` waits until the stream side takes one or the slot closes. A
 * close still lets frames that were already received be read before `recv` reports nullopt. It
 * keeps the first reason it was given and wakes every watcher. `try_send` and `offer` never wait;
 * they report a full queue instead.
 */
#include "router/pool/data_slot.hpp"
#include "slots_fixture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace ostrel::router::pool::testing {
namespace {

class DataSlotTest : public PoolFixture {
protected:
  // Each test gets its own slot with a fresh connection id; `slot` refers to the object
  // `ends.slot` owns, so both names reach the same slot.
  SlotEnds ends = make_data_slot("n1", "s1", new_slot_connection_id());
  DataSlot& slot = *ends.slot;

  // Stays empty until a spawned send finishes, so a test can tell a send that is still waiting
  // from one that has returned.
  std::optional<grpc::Status> sent;
  void start_send(proto::SlotFrame f) { spawn(ends.slot->send(std::move(f)), sent); }
  // Empties the outbound queue while counting, so a second call right after returns 0.
  std::size_t queued() {
    std::size_t count = 0;
    while (ends.outbound.try_recv())
      ++count;
    return count;
  }
};

// A send on a closed slot returns Unavailable "slot disconnected" straight away instead of waiting
// for room.
TEST_F(DataSlotTest, SendOnClosedSlotFailsAtOnceAndQueuesNothing) {
  slot.close("gone");
  EXPECT_EQ(run(slot.send(frame("r", proto::BodyEnd{}))),
            grpc::make_status(grpc::Code::Unavailable, "slot disconnected"));
  EXPECT_EQ(queued(), 0u);
}

TEST_F(DataSlotTest, SendWaitsForRoomAndGivesUpWhenTheSlotCloses) {
  EXPECT_TRUE(run(slot.send(frame("r", proto::Data{"1"}))).ok());
  EXPECT_TRUE(run(slot.send(frame("r", proto::Data{"2"}))).ok());

  // Spawned rather than run, so the test can see after `drain()` that it is still pending behind
  // the two queued frames.
  start_send(frame("r", proto::Data{"3"}));
  drain();
  EXPECT_FALSE(sent) << "a third frame waits while two are queued";
  // The close, not a freed place, ends the wait: the send fails and the two earlier frames stay
  // queued.
  slot.close("Ostrel Server instance changed");
  ASSERT_TRUE(run_until([&] { return sent.has_value(); }));
  EXPECT_EQ(*sent, grpc::make_status(grpc::Code::Unavailable, "slot disconnected"));
  EXPECT_EQ(queued(), 2u);
}

TEST_F(DataSlotTest, WaitingSendSucceedsOnceTheStreamTakesAnItem) {
  EXPECT_TRUE(run(slot.send(frame("r", proto::Data{"1"}))).ok());
  EXPECT_TRUE(run(slot.send(frame("r", proto::Data{"2"}))).ok());
  start_send(frame("r", proto::Data{"3"}));
  drain();
  EXPECT_FALSE(sent);
  // Taking one item frees a place; the waiting send then completes, and the frames come out in
  // send order 1, 2, 3.
  auto first = ends.outbound.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<proto::SlotFrame>(*first), frame("r", proto::Data{"1"}));
  ASSERT_TRUE(run_until([&] { return sent.has_value(); }));
  EXPECT_TRUE(sent->ok());
  // Order is kept.
  EXPECT_EQ(std::get<proto::SlotFrame>(*ends.outbound.try_recv()), frame("r", proto::Data{"2"}));
  EXPECT_EQ(std::get<proto::SlotFrame>(*ends.outbound.try_recv()), frame("r", proto::Data{"3"}));
}

TEST_F(DataSlotTest, SendAfterTheOutboundStreamEndedFailsWithSlotClosed) {
  // When the reader's end is closed, the message is "slot closed", which differs from the "slot
  // disconnected" given after the slot's own close.
  ends.outbound.close();
  EXPECT_EQ(run(slot.send(frame("r", proto::BodyEnd{}))),
            grpc::make_status(grpc::Code::Unavailable, "slot closed"));
}

TEST_F(DataSlotTest, QueuedFramesComeBeforeTheClose) {
  run(ends.inbound.send(one(frame("r", proto::Data{"a"}))));
  run(ends.inbound.send(one(frame("r", proto::BodyEnd{}))));
  // Both frames queued before the close are still handed out in order, and only then does `recv`
  // give nullopt.
  slot.close("outbound data stream ended");
  EXPECT_EQ(run(slot.recv()), frame("r", proto::Data{"a"}));
  EXPECT_EQ(run(slot.recv()), frame("r", proto::BodyEnd{}));
  EXPECT_EQ(run(slot.recv()), std::nullopt);
}

TEST_F(DataSlotTest, WaitingReceiveEndsOnCloseOrWhenTheInboundTaskEnds) {
  std::optional<std::optional<proto::SlotFrame>> received;
  spawn(slot.recv(), received);
  drain();
  EXPECT_FALSE(received);
  slot.close("closed");
  ASSERT_TRUE(run_until([&] { return received.has_value(); }));
  EXPECT_EQ(*received, std::nullopt);

  auto other = make_data_slot("n1", "s2", new_slot_connection_id());
  received.reset();
  spawn(other.slot->recv(), received);
  drain();
  // Dropping the inbound sender ends the waiting `recv` with nullopt, just as a close does.
  other.inbound = {}; // the inbound task is gone
  ASSERT_TRUE(run_until([&] { return received.has_value(); }));
  EXPECT_EQ(*received, std::nullopt);
}

// The receive is cancelled with a terminal signal, and the handler stores only results without an
// error. The frame sent afterwards still reaches the next `recv`, which shows that the cancelled
// receive took nothing.
TEST_F(DataSlotTest, AbandonedReceiveTakesNoFrame) {
  std::optional<std::optional<proto::SlotFrame>> received;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      asio::make_strand(ioc), slot.recv(),
      asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr error, std::optional<proto::SlotFrame> f) {
            if (!error)
              received.emplace(std::move(f));
          }));
  drain();
  cancel.emit(asio::cancellation_type::terminal);
  drain();
  EXPECT_FALSE(received);
  run(ends.inbound.send(one(frame("r", proto::BodyEnd{}))));
  EXPECT_EQ(run(slot.recv()), frame("r", proto::BodyEnd{}));
}

// A small request's frames cross as one item: one place in the queue, their order kept; a
// full queue leaves them with the caller. Received items give their frames one by one, and
// still before the close.
TEST_F(DataSlotTest, FramesThatGoTogetherTakeOnePlaceAndKeepTheirOrder) {
  SlotFrames request;
  request.push_back(frame("r", proto::RequestHead{}));
  request.push_back(frame("r", proto::Data{"body"}));
  request.push_back(frame("r", proto::BodyEnd{}));
  const SlotFrames copy = request;
  // An empty (OK) status means the group of three frames was taken as a single queue item, which
  // leaves room for exactly one more send.
  ASSERT_EQ(slot.try_send(request), grpc::Status{});
  EXPECT_TRUE(run(slot.send(frame("r", proto::Data{"2"}))).ok()) << "one place left";
  SlotFrames refused = copy;
  // With both places used, `try_send` returns nullopt and leaves `refused` untouched, so the
  // caller still holds every frame.
  EXPECT_EQ(slot.try_send(refused), std::nullopt);
  EXPECT_EQ(refused, copy);
  auto item = ends.outbound.try_recv();
  ASSERT_TRUE(item);
  // The group arrives as one `SlotFrames` item that equals the three frames sent.
  EXPECT_EQ(std::get<SlotFrames>(*item), copy);

  SlotFrames answer;
  answer.push_back(frame("r", proto::ResponseHead{200, {}}));
  answer.push_back(frame("r", proto::Data{"a"}));
  answer.push_back(frame("r", proto::BodyEnd{}));
  run(ends.inbound.send(std::move(answer)));
  // An inbound group is handed out one frame per `try_recv`/`recv`, and the close after the first
  // frame does not drop the other two.
  EXPECT_EQ(slot.try_recv(), frame("r", proto::ResponseHead{200, {}}));
  slot.close("outbound data stream ended");
  EXPECT_EQ(run(slot.recv()), frame("r", proto::Data{"a"}));
  EXPECT_EQ(slot.try_recv(), frame("r", proto::BodyEnd{}));
  EXPECT_EQ(run(slot.recv()), std::nullopt);
}

TEST_F(DataSlotTest, CloseKeepsTheFirstReasonAndWakesEveryWatcher) {
  auto first_watch = slot.watch_close();
  auto second_watch = slot.watch_close();
  // Before any close, the status is Cancelled with an empty message.
  EXPECT_EQ(slot_close_status(slot), grpc::make_status(grpc::Code::Cancelled, ""));
  slot.close("node retention expired");
  EXPECT_TRUE(first_watch.has_changed());
  EXPECT_TRUE(second_watch.has_changed());
  // After `borrow_and_update` clears the flag, the second close sets it again, but `close_reason`
  // keeps the first reason.
  first_watch.borrow_and_update();
  slot.close("client_disconnected");
  EXPECT_TRUE(first_watch.has_changed()) << "a later close still wakes watchers";
  EXPECT_EQ(slot.close_reason(), "node retention expired");
  EXPECT_EQ(slot_close_status(slot),
            grpc::make_status(grpc::Code::Cancelled, "node retention expired"));
  // A watcher taken after the close has seen it.
  EXPECT_FALSE(slot.watch_close().has_changed());
}

// `offer` and `offer_final_status` use the same two places: the third offer returns false, and
// once the reader's end is closed an offer also returns false.
TEST_F(DataSlotTest, OfferNeverWaits) {
  EXPECT_TRUE(slot.offer(frame("r", proto::Cancel{"x"})));
  EXPECT_TRUE(slot.offer_final_status(grpc::make_status(grpc::Code::Unavailable, "y")));
  EXPECT_FALSE(slot.offer(frame("r", proto::Cancel{"z"}))) << "full";
  EXPECT_EQ(queued(), 2u);
  ends.outbound.close();
  EXPECT_FALSE(slot.offer(frame("r", proto::Cancel{"z"}))) << "reader gone";
}

} // namespace
} // namespace ostrel::router::pool::testing
