#include "platform/runtime/mpsc.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/runtime/join_set.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

using namespace std::chrono_literals;
using testing::outcome;
using testing::run;

Task<std::vector<int>> drain(mpsc::Receiver<int> rx) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) {
      if (r.error() != RecvError::closed) got.push_back(-1);
      co_return got;
    }
    got.push_back(*r);
  }
}

Task<void> send_each(mpsc::Sender<int> tx, std::vector<int> values) {
  for (int v : values) {
    auto r = co_await tx.send(v);
    if (!r) throw std::runtime_error(std::string(to_string(r.error())));
  }
}

// Five sends into a capacity-2 channel, then the close (the last sender goes): all five arrive.
TEST(Mpsc, ReceiverDrainsEveryValueSentBeforeTheClose) {
  {
    auto [tx, rx] = mpsc::channel<int>(2);
    auto producer = spawn(send_each(std::move(tx), {0, 1, 2, 3, 4}));
    EXPECT_EQ(run(drain(std::move(rx))), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(run(producer.join()));
  }
  {
    // Five senders each parked on the full channel when the original sender is dropped.
    auto [tx, rx] = mpsc::channel<int>(2);
    std::vector<JoinHandle<void>> senders;
    for (int i = 0; i < 5; ++i) senders.push_back(spawn(send_each(tx, {i})));
    { auto gone = std::move(tx); }
    auto got = run(drain(std::move(rx)));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  {
    // The receiver closes with values buffered: they are still delivered.
    auto [tx, rx] = mpsc::channel<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    rx.close();
    EXPECT_EQ(tx.try_send(3).error(), TrySendError::closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(run(drain(std::move(rx))), (std::vector<int>{1, 2}));
  }
}

TEST(Mpsc, TryOperationsReportFullEmptyAndClosed) {
  auto [tx, rx] = mpsc::channel<int>(1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.try_send(2).error(), TrySendError::full);
  EXPECT_EQ(to_string(TrySendError::full), "channel full");
  EXPECT_EQ(*rx.try_recv(), 1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

Task<Result<void, SendError>> send_one(mpsc::Sender<int> tx, int v) {
  co_return co_await tx.send(v);
}

TEST(Mpsc, ClosingOrDroppingTheReceiverFailsParkedAndLaterSenders) {
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto parked = spawn(send_one(tx, 2));
  rx.close();
  auto r = run(parked.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(outcome(*r), "error: channel closed");
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);

  auto [tx2, rx2] = mpsc::channel<int>(1);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(outcome(run(send_one(tx2, 1))), "error: channel closed");
}

Task<void> wait_closed(mpsc::Sender<int> tx) { co_await tx.closed(); }

// A producer parked on closed() wakes when the receiver goes; one that asks later returns at once.
TEST(Mpsc, ClosedCompletesWhenTheReceiverGoes) {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto watcher = spawn(wait_closed(tx));
  ASSERT_TRUE(tx.try_send(1));
  { auto gone = std::move(rx); }
  ASSERT_TRUE(run(watcher.join()));
  run(wait_closed(tx));
  EXPECT_TRUE(tx.is_closed());
}

Task<Result<int, RecvError>> recv_until(std::shared_ptr<mpsc::Receiver<int>> rx,
                                        CancellationToken token) {
  co_return co_await rx->recv(token);
}

TEST(Mpsc, CancelledReceiveEndsPromptlyAndLeavesTheChannelUsable) {
  auto [tx, rx_value] = mpsc::channel<int>(1);
  auto rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx_value));
  for (bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first);
    CancellationToken token;
    if (cancel_first) token.cancel();
    auto handle = spawn(recv_until(rx, token));
    token.cancel();
    auto r = run(handle.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(outcome(*r), "error: receive cancelled");
  }
  ASSERT_TRUE(tx.try_send(9));
  EXPECT_EQ(outcome(run(recv_until(rx, CancellationToken()))), "9");
}

Task<Result<void, SendError>> send_until(mpsc::Sender<int> tx, int v, CancellationToken token) {
  co_return co_await tx.send(v, token);
}

TEST(Mpsc, CancelledSendDropsItsValue) {
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  CancellationToken token;
  auto handle = spawn(send_until(tx, 2, token));
  token.cancel();
  auto r = run(handle.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(outcome(*r), "error: send cancelled");
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(drain(std::move(rx))), (std::vector<int>{1}));
}

TEST(Mpsc, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 200;
  auto [tx, rx] = mpsc::channel<int>(3);
  JoinSet<void> producers;
  for (int p = 0; p < kProducers; ++p) {
    std::vector<int> values;
    for (int i = 0; i < kEach; ++i) values.push_back(p * kEach + i);
    producers.spawn(send_each(tx, std::move(values)));
  }
  { auto gone = std::move(tx); }
  auto got = run(drain(std::move(rx)));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  std::vector<int> last(kProducers, -1);
  for (int v : got) {
    int p = v / kEach;
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
}

Task<void> send_after_yield(mpsc::Sender<int> tx, int v) {
  co_await yield_now();
  (void)co_await tx.send(v);
}

// The shape the Python bridge uses: a foreign thread blocks on the next value, with a deadline.
TEST(Mpsc, BlockingReceiveFromAForeignThread) {
  auto [tx, rx] = mpsc::channel<int>(4);
  auto sender = spawn(send_after_yield(tx, 5));
  auto r = block_on(rx.recv());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, 5);

  auto none = block_on(timeout(1ms, rx.recv()));
  ASSERT_TRUE(none);
  EXPECT_EQ(outcome(*none), "error: deadline has elapsed");
  ASSERT_TRUE(tx.try_send(6));
  auto later = block_on(timeout(testing::kDeadline, rx.recv()));
  ASSERT_TRUE(later && *later && **later);
  EXPECT_EQ(***later, 6);
}

}  // namespace
}  // namespace ovrin::rt
