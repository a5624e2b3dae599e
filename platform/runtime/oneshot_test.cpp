/*
 * Checks the oneshot channel from both ends. A value is taken once through try_recv. A sender
 * dropped before or while the receiver waits reads as closed, a dropped receiver makes send fail,
 * and a cancelled token ends a pending receive. Receives run as spawned tasks, and the outer
 * result of join says whether the task itself completed.
 */
#include "platform/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

using testing::outcome;
using testing::run;

// Takes the receiver by value so the task owns it for as long as it waits.
Task<Result<int, RecvError>> receive(oneshot::Receiver<int> rx) { co_return co_await rx.recv(); }

TEST(Oneshot, DeliversTheValueOnce) {
  auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  ASSERT_TRUE(tx.send(std::make_unique<int>(4)));
  auto v = rx.try_recv();
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, 4);
  // The value is gone and the sender has finished, so the slot reads closed rather than empty.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
  EXPECT_EQ(outcome(tx.send(std::make_unique<int>(5))), "error: channel closed");  // used up
}

TEST(Oneshot, DroppedSenderIsSeenAsClosed) {
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(outcome(run(receive(std::move(rx)))), "error: channel closed");
  }
  {
    // The receiver is already waiting when the sender goes.
    auto [tx, rx] = oneshot::channel<int>();
    auto waiting = spawn(receive(std::move(rx)));
    { auto gone = std::move(tx); }
    // Dropping the sender set sender_done and woke the waiting task, so join completes instead of
    // hanging.
    auto r = run(waiting.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(outcome(*r), "error: channel closed");
  }
}

// send_next reaches a waiting receiver whether sent from a task or from another thread.
Task<Result<void, SendError>> send_next_from_task(oneshot::Sender<int> tx) {
  co_return tx.send_next(8);
}

TEST(Oneshot, SendNextWakesTheWaitingReceiver) {
  for (bool from_task : {true, false}) {
    auto [tx, rx] = oneshot::channel<int>();
    auto waiting = spawn(receive(std::move(rx)));
    if (from_task) {
      ASSERT_TRUE(run(send_next_from_task(std::move(tx))));
    } else {
      ASSERT_TRUE(tx.send_next(8));
    }
    auto r = run(waiting.join());
    ASSERT_TRUE(r && *r) << from_task;
    EXPECT_EQ(**r, 8);
  }
}

TEST(Oneshot, SendToADroppedReceiverFails) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(outcome(tx.send(1)), "error: channel closed");
}

Task<Result<int, RecvError>> receive_until(oneshot::Receiver<int> rx, CancellationToken token) {
  co_return co_await rx.recv(token);
}

TEST(Oneshot, CancelledReceive) {
  auto [tx, rx] = oneshot::channel<int>();
  CancellationToken token;
  auto waiting = spawn(receive_until(std::move(rx), token));
  // Cancelled after the spawn: recv sees the cancel either before it starts waiting or while
  // waiting, and both give cancelled.
  token.cancel();
  auto r = run(waiting.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(outcome(*r), "error: receive cancelled");
}

}  // namespace
}  // namespace ovrin::rt
