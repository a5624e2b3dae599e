/*
 * Exercises the broadcast channel: lagging past capacity, try_recv, several receivers, sending
 * with no receiver, waking waiters on send and on close, and cancelled receives. receive_n turns
 * each outcome into text so that a whole sequence can be compared at once.
 */
#include "platform/runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

using testing::outcome;
using testing::run;

// Each outcome as text: a value, "lagged N", "closed" or "cancelled".
Task<std::vector<std::string>> receive_n(std::shared_ptr<broadcast::Receiver<int>> rx, int n) {
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) {
    auto r = co_await rx->recv();
    if (r) {
      got.push_back(std::to_string(*r));
    } else if (r.error().kind == BroadcastErrorKind::lagged) {
      got.push_back("lagged " + std::to_string(r.error().skipped));
    } else {
      got.push_back(std::string(to_string(r.error().kind)));
    }
  }
  co_return got;
}

// With capacity 2, sending 1..5 leaves 4 and 5 in the ring, so head is 3. A receiver at 0 is told
// it lagged by 3. Once the kept values are drained with no sender left, every further recv gives
// closed.
TEST(Broadcast, SlowReceiverGetsLaggedOnceThenTheOldestKeptValues) {
  auto [tx, rx_value] = broadcast::channel<int>(2);
  auto rx = std::make_shared<broadcast::Receiver<int>>(std::move(rx_value));
  for (int v = 1; v <= 5; ++v) EXPECT_EQ(tx.send(v), 1u);
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(receive_n(rx, 5)),
            (std::vector<std::string>{"lagged 3", "4", "5", "closed", "closed"}));
  EXPECT_EQ((BroadcastRecvError{BroadcastErrorKind::lagged, 3}.message()),
            "receiver lagged by 3 values");
}

TEST(Broadcast, TryRecvGivesWhatRecvWouldWithoutWaiting) {
  auto [tx, rx] = broadcast::channel<int>(2);
  EXPECT_FALSE(rx.try_recv());
  // Sending four values with capacity 2 moves head to 2. The receiver's cursor is still at 0, so
  // it lagged by 2 and continues with 3 and 4.
  for (int v = 1; v <= 4; ++v) tx.send(v);
  auto lagged = rx.try_recv();
  ASSERT_TRUE(lagged && !*lagged);
  EXPECT_EQ(lagged->error().kind, BroadcastErrorKind::lagged);
  EXPECT_EQ(lagged->error().skipped, 2u);
  EXPECT_EQ(rx.try_recv()->value(), 3);
  EXPECT_EQ(rx.try_recv()->value(), 4);
  EXPECT_FALSE(rx.try_recv());
  { auto gone = std::move(tx); }
  auto closed = rx.try_recv();
  ASSERT_TRUE(closed && !*closed);
  EXPECT_EQ(closed->error().kind, BroadcastErrorKind::closed);
}

TEST(Broadcast, EveryReceiverGetsEveryLaterValue) {
  auto [tx, first_value] = broadcast::channel<int>(8);
  auto first = std::make_shared<broadcast::Receiver<int>>(std::move(first_value));
  EXPECT_EQ(tx.send(1), 1u);
  // A subscriber starts at the current tail, so it never sees 1.
  auto second = std::make_shared<broadcast::Receiver<int>>(tx.subscribe());
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(run(receive_n(first, 2)), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(run(receive_n(second, 1)), (std::vector<std::string>{"2"}));
}

TEST(Broadcast, SendWithNoReceiverIsDroppedSilently) {
  auto [tx, rx] = broadcast::channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  auto late = std::make_shared<broadcast::Receiver<int>>(tx.subscribe());
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(run(receive_n(late, 1)), (std::vector<std::string>{"2"}));
}

TEST(Broadcast, WaitingReceiversWakeOnSendAndOnClose) {
  auto [tx, rx_value] = broadcast::channel<int>(4);
  auto a = std::make_shared<broadcast::Receiver<int>>(std::move(rx_value));
  auto b = std::make_shared<broadcast::Receiver<int>>(tx.subscribe());
  auto wait_a = spawn(receive_n(a, 2));
  // Both receivers are waiting before the send. A single send must wake both, and dropping the
  // sender must wake them again to see closed.
  auto wait_b = spawn(receive_n(b, 2));
  EXPECT_EQ(tx.send(10), 2u);
  { auto gone = std::move(tx); }
  for (auto* h : {&wait_a, &wait_b}) {
    auto r = run(h->join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"10", "closed"}));
  }
}

Task<Result<int, BroadcastRecvError>> receive_until(std::shared_ptr<broadcast::Receiver<int>> rx,
                                                    CancellationToken token) {
  co_return co_await rx->recv(token);
}

TEST(Broadcast, CancelledReceive) {
  auto [tx, rx_value] = broadcast::channel<int>(4);
  auto rx = std::make_shared<broadcast::Receiver<int>>(std::move(rx_value));
  CancellationToken token;
  auto waiting = spawn(receive_until(rx, token));
  // Cancelling ends the waiting receive with cancelled, and the cursor does not advance. The next
  // receive therefore still gets the value sent afterwards.
  token.cancel();
  auto r = run(waiting.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, BroadcastErrorKind::cancelled);
  EXPECT_EQ(r->error().message(), "receive cancelled");
  EXPECT_EQ(tx.send(1), 1u);
  EXPECT_EQ(outcome(run(receive_until(rx, CancellationToken()))), "1");
}

}  // namespace
}  // namespace ovrin::rt
