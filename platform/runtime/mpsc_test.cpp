#include "platform/runtime/mpsc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <thread>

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

// A parked receive whose token a foreign thread cancels as another sends: the receive gives the
// value or the cancel, and a value it did not take stays in the channel. A cancel through a
// parent token ends it too, and so does an abort of the waiting task, after which a cancel of the
// token touches nothing of the gone wait.
Task<int> recv_or_minus_one(std::shared_ptr<mpsc::Receiver<int>> rx, CancellationToken token,
                            std::shared_ptr<std::atomic<bool>> started) {
  started->store(true);
  auto r = co_await rx->recv(token);
  co_return r ? *r : -1;
}

TEST(Mpsc, ReceiveRacingACancelFromAnotherThreadLosesNoValue) {
  auto [tx, rx_value] = mpsc::channel<int>(4);
  auto rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx_value));
  int took = 0;
  int cancelled = 0;
  for (int i = 0; i < 300; ++i) {
    CancellationToken parent;
    const bool through_parent = i % 3 == 0;
    CancellationToken token = through_parent ? parent.child() : CancellationToken();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto handle = spawn(recv_or_minus_one(rx, token, started));
    while (!started->load()) std::this_thread::yield();
    std::thread canceller([&] { (through_parent ? parent : token).cancel(); });
    ASSERT_TRUE(tx.try_send(i));
    canceller.join();
    auto r = run(handle.join());
    ASSERT_TRUE(r);
    if (*r == i) {
      ++took;
    } else {
      ASSERT_EQ(*r, -1);
      ++cancelled;
      auto left = rx->try_recv();
      ASSERT_TRUE(left);
      EXPECT_EQ(*left, i);
    }
  }
  EXPECT_EQ(took + cancelled, 300);

  CancellationToken token;
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawn(recv_or_minus_one(rx, token, started));
  while (!started->load()) std::this_thread::yield();
  handle.abort();
  auto joined = run(handle.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, JoinErrorKind::cancelled);
  token.cancel();
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(outcome(run(recv_until(rx, CancellationToken()))), "7");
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

// The token forms take what is there at once, but a token cancelled beforehand always wins.
TEST(Mpsc, TokenFormsWithAValueOrRoomAlreadyThere) {
  auto [tx, rx_value] = mpsc::channel<int>(2);
  auto rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx_value));
  CancellationToken live;
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(outcome(run(send_until(tx, 1, live))), "ok");
  EXPECT_EQ(outcome(run(send_until(tx, 2, cancelled))), "error: send cancelled");
  EXPECT_EQ(outcome(run(recv_until(rx, cancelled))), "error: receive cancelled");
  EXPECT_EQ(outcome(run(recv_until(rx, live))), "1");
  { auto gone = std::move(tx); }
  EXPECT_EQ(outcome(run(recv_until(rx, live))), "error: channel closed");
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

Task<Result<void, SendError>> send_batch(mpsc::Sender<int> tx, std::vector<int> values) {
  co_return co_await tx.send_many(std::move(values));
}

std::vector<int> iota(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Batches larger and smaller than the channel, read one value at a time: the batch waits for
// room for several values at once, and still every value arrives, in order.
TEST(Mpsc, SendManyQueuesEveryValueInOrder) {
  struct Case {
    std::size_t capacity;
    int count;
  };
  for (Case c : {Case{1, 5}, Case{2, 7}, Case{4, 3}, Case{4, 10}, Case{100, 250}}) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.count);
    auto [tx, rx] = mpsc::channel<int>(c.capacity);
    auto producer = spawn(send_batch(std::move(tx), iota(0, c.count)));
    EXPECT_EQ(run(drain(std::move(rx))), iota(0, c.count));
    auto r = run(producer.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(outcome(*r), "ok");
  }
}

// A receiver that goes while a batch waits for room ends it with closed; what was queued before
// is a prefix of the batch and is still received.
TEST(Mpsc, SendManyEndsWhenTheReceiverCloses) {
  auto [tx, rx] = mpsc::channel<int>(2);
  auto producer = spawn(send_batch(tx, iota(1, 9)));
  auto first = run(rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  rx.close();
  auto r = run(producer.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(outcome(*r), "error: channel closed");
  { auto gone = std::move(tx); }
  auto rest = run(drain(std::move(rx)));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest, iota(2, 2 + static_cast<int>(rest.size())));

  auto [tx2, rx2] = mpsc::channel<int>(4);
  rx2.close();
  EXPECT_EQ(outcome(run(send_batch(tx2, {1, 2}))), "error: channel closed");
  EXPECT_EQ(outcome(run(send_batch(tx2, {}))), "error: channel closed");
  EXPECT_EQ(rx2.try_recv().error(), TryRecvError::closed);
}

// Nobody reads: a batch larger than the channel fills it and waits. It can only finish once
// enough values were taken to make room for the rest, and the values come out in order.
TEST(Mpsc, SendManyWaitsForRoomWhileNobodyReads) {
  constexpr int kCapacity = 4;
  constexpr int kCount = 10;
  auto [tx, receiver] = mpsc::channel<int>(kCapacity);
  auto& rx = receiver;  // clang 14 cannot capture a structured binding in a lambda
  auto producer = spawn(send_batch(std::move(tx), iota(0, kCount)));
  std::vector<int> got;
  while (static_cast<int>(got.size()) < kCount) {
    std::optional<int> v;
    ASSERT_TRUE(testing::eventually([&] {
      auto r = rx.try_recv();
      if (r) v = *r;
      return r.has_value();
    }));
    got.push_back(*v);
    // Before the last values were queued, the batch cannot be done.
    if (static_cast<int>(got.size()) < kCount - kCapacity) {
      EXPECT_FALSE(producer.is_finished()) << "after " << got.size() << " taken";
    }
  }
  EXPECT_EQ(got, iota(0, kCount));
  auto r = run(producer.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(outcome(*r), "ok");
}

// Batches and single sends from several producers share a small channel: nobody is left parked
// (a batch waiting for room for several values does not strand the single sends behind it, nor
// does a batch aborted while it waits), everything arrives and each producer keeps its order.
TEST(Mpsc, BatchAndSingleSendersShareTheChannel) {
  constexpr int kEach = 300;
  auto [tx, rx] = mpsc::channel<int>(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(-1));  // full: the next ones park
  auto aborted = spawn(send_batch(tx, iota(10'000, 10'050)));
  JoinSet<void> producers;
  auto batches = [](mpsc::Sender<int> tx, int from, int size) -> Task<void> {
    for (int at = from; at < from + kEach; at += size) {
      auto r = co_await tx.send_many(iota(at, std::min(at + size, from + kEach)));
      if (!r) throw std::runtime_error("batch refused");
    }
  };
  producers.spawn(batches(tx, 0, 7));
  producers.spawn(send_each(tx, iota(kEach, 2 * kEach)));
  producers.spawn(batches(tx, 2 * kEach, 2));
  producers.spawn(send_each(tx, iota(3 * kEach, 4 * kEach)));
  aborted.abort();
  { auto gone = std::move(tx); }
  auto got = run(drain(std::move(rx)));

  std::vector<int> last(5, -1);
  std::size_t from_producers = 0;
  int aborted_next = 10'000;
  for (int v : got) {
    if (v == -1) continue;
    if (v >= 10'000) {
      EXPECT_EQ(v, aborted_next++);  // what the aborted batch queued is a prefix of it
      continue;
    }
    ++from_producers;
    EXPECT_GT(v, last[v / kEach]);
    last[v / kEach] = v;
  }
  EXPECT_EQ(from_producers, static_cast<std::size_t>(4 * kEach));
  EXPECT_EQ(std::count(got.begin(), got.end(), -1), 3);
  while (auto done = run(producers.join_next())) EXPECT_TRUE(*done);
}

// The batch forms of the try operations: values queued in order up to the room there is, and
// a batch taken out wakes every parked sender whose room it made, so nothing is left waiting
// (a single send and a two-value batch park on the full channel; three places then free).
TEST(Mpsc, TryBatchesQueueAndTakeUpToTheRoom) {
  auto [tx, receiver] = mpsc::channel<int>(4);
  auto& rx = receiver;  // clang 14 cannot capture a structured binding in a lambda
  std::deque<int> values = {0, 1, 2, 3, 4, 5};
  auto sent = tx.try_send_front(values, 6);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 4u);
  EXPECT_EQ(values, (std::deque<int>{4, 5}));
  EXPECT_EQ(*tx.try_send_front(values, 2), 0u);  // full

  auto single = spawn(send_each(tx, {10}));
  auto batch = spawn(send_batch(tx, {11, 12}));
  // Time to park (were they not parked yet, they would find the room themselves: still a pass).
  std::this_thread::sleep_for(20ms);
  std::deque<int> got;
  EXPECT_EQ(rx.try_recv_many(got, 3), 3u);
  // Nothing more is taken until both are done: the three places must do for both.
  ASSERT_TRUE(testing::eventually([&] { return single.is_finished() && batch.is_finished(); }));
  EXPECT_EQ(rx.try_recv_many(got, 10), 4u);
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 4), (std::vector<int>{0, 1, 2, 3}));
  std::vector<int> late(got.begin() + 4, got.end());
  std::sort(late.begin(), late.end());
  EXPECT_EQ(late, (std::vector<int>{10, 11, 12}));
  EXPECT_LT(std::find(got.begin(), got.end(), 11), std::find(got.begin(), got.end(), 12));
  EXPECT_EQ(rx.try_recv_many(got, 2), 0u);  // empty
  ASSERT_TRUE(run(single.join()));
  ASSERT_TRUE(run(batch.join()));

  rx.close();
  auto closed = tx.try_send_front(values, 2);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), TrySendError::closed);
  EXPECT_EQ(values.size(), 2u);
}

// Joins text while it waits in the channel, up to six characters a value.
bool join_short(std::string& last, std::string& next) {
  if (last.size() + next.size() > 6) return false;
  last += next;
  return true;
}

TEST(Mpsc, TrySendMergingJoinsWhatWaitsAndKeepsTheValueOnFailure) {
  auto [tx, rx] = mpsc::channel<std::string>(2);
  struct Step {
    std::string value;
    std::string outcome;
    std::string left;  // the value after a failed call
  };
  const Step steps[] = {
      {"ab", "ok", ""},   // queued: the channel was empty
      {"cd", "ok", ""},   // joined: "abcd"
      {"efg", "ok", ""},  // too long to join: queued on its own
      {"h", "ok", ""},    // joined: "efgh"
      {"ijk", "error: channel full", "ijk"},
  };
  for (const Step& step : steps) {
    std::string v = step.value;
    auto r = tx.try_send_merging(v, join_short);
    EXPECT_EQ(outcome(r), step.outcome) << step.value;
    if (!r) {
      EXPECT_EQ(v, step.left);
    }
  }
  EXPECT_EQ(*rx.try_recv(), "abcd");
  std::string ijk = "ijk";
  ASSERT_TRUE(tx.try_send_merging(ijk, join_short));
  EXPECT_EQ(*rx.try_recv(), "efgh");
  EXPECT_EQ(*rx.try_recv(), "ijk");

  // A parked receiver is woken by the first value.
  auto waiting = spawn(rx.recv());
  std::string x = "x";
  ASSERT_TRUE(tx.try_send_merging(x, join_short));
  auto got = run(waiting.join());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "x");

  rx.close();
  std::string y = "y";
  EXPECT_EQ(outcome(tx.try_send_merging(y, join_short)), "error: channel closed");
  EXPECT_EQ(y, "y");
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

// Two tasks trading a value back and forth, each hand-over resuming the other on the thread
// that made it: every value arrives in order, and a third task that only yields still gets to
// run meanwhile.
Task<int> bounce(mpsc::Receiver<int> rx, mpsc::Sender<int> tx, int rounds) {
  int last = -1;
  for (int i = 0; i < rounds; ++i) {
    auto r = co_await rx.recv();
    if (!r || *r != last + 1) co_return -1;
    last = *r + 1;
    if (!co_await tx.send(last)) co_return -1;
  }
  co_return last;
}

Task<int> serve_first(mpsc::Sender<int> tx, mpsc::Receiver<int> rx, int rounds) {
  if (!co_await tx.send(0)) co_return -1;
  int last = 0;
  for (int i = 0; i < rounds; ++i) {
    auto r = co_await rx.recv();
    if (!r || *r != last + 1) co_return -1;
    last = *r + 1;
    if (i + 1 < rounds && !co_await tx.send(last)) co_return -1;
  }
  co_return last;
}

Task<int> count_yields(std::shared_ptr<std::atomic<bool>> stop) {
  int n = 0;
  while (!stop->load()) {
    co_await yield_now();
    ++n;
  }
  co_return n;
}

Task<std::vector<int>> ping_pong(int rounds) {
  auto [to_b, b_rx] = mpsc::channel<int>(1);
  auto [to_a, a_rx] = mpsc::channel<int>(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto bystander = spawn(count_yields(stop));
  auto b = spawn(bounce(std::move(b_rx), std::move(to_a), rounds));
  auto a = spawn(serve_first(std::move(to_b), std::move(a_rx), rounds));
  auto ra = co_await a.join();
  auto rb = co_await b.join();
  stop->store(true);
  auto rc = co_await bystander.join();
  co_return std::vector<int>{ra ? *ra : -2, rb ? *rb : -2, rc ? *rc : -2};
}

TEST(Mpsc, TasksTradingValuesKeepOrderAndLetOthersRun) {
  constexpr int kRounds = 20000;
  auto got = run(ping_pong(kRounds));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 2 * kRounds);
  EXPECT_EQ(got[1], 2 * kRounds - 1);
  EXPECT_GE(got[2], 0);
}

// A receiver aborted between the hand-overs of a busy sender unwinds and its join reports the
// cancel, while the sender's other channel goes on.
Task<int> recv_forever(mpsc::Receiver<int> rx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) co_return -1;
  }
}

Task<std::string> abort_between_hand_overs() {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto [done_tx, done_rx] = mpsc::channel<int>(1);
  auto receiver = spawn(recv_forever(std::move(rx)));
  auto echo = spawn(drain(std::move(done_rx)));
  co_await yield_now();
  for (int i = 0; i < 100; ++i) {
    // Once the receiver is aborted its channel may close under a send: that send just fails.
    if (i <= 50 && !co_await tx.send(i) && i < 50) co_return "send failed";
    if (i == 50) receiver.abort();
    if (!co_await done_tx.send(i)) co_return "done send failed";
  }
  auto joined = co_await receiver.join();
  { auto close = std::move(done_tx); }
  auto drained = co_await echo.join();
  if (!drained || drained->size() != 100) co_return "echo lost values";
  co_return joined ? std::string("finished") : std::string(to_string(joined.error().kind));
}

TEST(Mpsc, AbortOfAReceiverBetweenHandOversUnwindsIt) {
  EXPECT_EQ(run(abort_between_hand_overs()), "cancelled");
}

}  // namespace
}  // namespace ovrin::rt
