#include "platform/runtime/time.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/join_set.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

using namespace std::chrono_literals;
using testing::Cleanup;
using testing::run;

Task<Result<void, Cancelled>> sleep_an_hour(CancellationToken token) {
  co_return co_await sleep(1h, token);
}

TEST(Sleep, CancelledSleepEndsPromptlyWithCancelled) {
  for (bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first);
    CancellationToken token;
    if (cancel_first) token.cancel();
    auto handle = spawn(sleep_an_hour(token));
    token.cancel();
    auto r = run(handle.join());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), Cancelled{});
  }
}

Task<Result<int, Elapsed>> recv_with_timeout(std::shared_ptr<mpsc::Receiver<int>> rx,
                                             Duration limit) {
  auto r = co_await timeout(limit, rx->recv());
  if (!r) co_return unexpected(r.error());
  co_return r->value_or(-1);
}

TEST(Timeout, NeverEndingWaitElapsesAndLeavesTheChannelUsable) {
  auto [tx, rx_value] = mpsc::channel<int>(1);
  auto rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx_value));
  auto r = run(recv_with_timeout(rx, 10ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "deadline has elapsed");
  // The cancelled receive left no waiter behind to steal this value.
  ASSERT_TRUE(tx.try_send(7));
  auto again = run(recv_with_timeout(rx, 1h));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 7);
}

Task<int> slow_with_cleanup(std::shared_ptr<std::atomic<int>> cleaned) {
  Cleanup cleanup(*cleaned);
  co_await sleep(1h);
  co_return 1;
}

Task<bool> elapsed_after_inner_ended(std::shared_ptr<std::atomic<int>> cleaned) {
  auto r = co_await timeout(1ms, slow_with_cleanup(cleaned));
  co_return !r && cleaned->load() == 1;
}

TEST(Timeout, InnerTaskIsCancelledAndAwaitedBeforeElapsedIsReturned) {
  auto cleaned = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(run(elapsed_after_inner_ended(cleaned)));
}

Task<int> quick() { co_return 3; }
Task<int> failing() {
  co_await yield_now();
  throw std::runtime_error("inner failed");
}
Task<Result<int, Elapsed>> within_an_hour(Task<int> task) {
  co_return co_await timeout(1h, std::move(task));
}

TEST(Timeout, ValueOrFailureOfTheInnerTaskWinsWithoutWaitingForTheTimer) {
  auto ok = run(within_an_hour(quick()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  // A failure ends the race at once; waiting for the timer would show as Elapsed here.
  auto failed = block_on(timeout(testing::kDeadline, within_an_hour(failing())));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "task failed: inner failed");
}

Task<std::vector<TimePoint>> three_ticks(Duration period) {
  Interval ticker(period, MissedTicks::Skip);
  std::vector<TimePoint> at{Clock::now()};
  for (int i = 0; i < 3; ++i) {
    co_await ticker.tick();
    at.push_back(Clock::now());
  }
  co_return at;
}

TEST(Interval, TicksKeepThePeriod) {
  constexpr Duration period = 5ms;
  auto at = run(three_ticks(period));
  ASSERT_EQ(at.size(), 4u);
  // A timer never fires early: tick k comes no sooner than k periods after the first.
  EXPECT_GE(at[2] - at[1], Duration::zero());
  EXPECT_GE(at[3] - at[0], 2 * period);
  EXPECT_GE(at[2] - at[0], period);
}

// The deadlines of the ticks after a consumer that was busy for more than three periods.
Task<std::vector<TimePoint>> ticks_after_a_stall(MissedTicks missed, Duration period) {
  Interval ticker(period, missed);
  std::vector<TimePoint> due{co_await ticker.tick()};
  co_await sleep(3 * period + period / 2);
  for (int i = 0; i < 4; ++i) due.push_back(co_await ticker.tick());
  co_return due;
}

TEST(Interval, MissedTicksComeInABurstOrAreSkipped) {
  constexpr Duration period = 20ms;
  // Burst: every period that fell due is delivered, in order, then the schedule goes on.
  auto burst = run(ticks_after_a_stall(MissedTicks::Burst, period));
  ASSERT_EQ(burst.size(), 5u);
  for (size_t k = 1; k < burst.size(); ++k) EXPECT_EQ(burst[k] - burst[0], int(k) * period) << k;
  // Skip: the first tick after the stall is the latest that fell due; none before it comes,
  // and the schedule keeps its phase.
  auto skip = run(ticks_after_a_stall(MissedTicks::Skip, period));
  ASSERT_EQ(skip.size(), 5u);
  EXPECT_GE(skip[1] - skip[0], 3 * period);
  for (size_t k = 1; k < skip.size(); ++k) {
    EXPECT_GT(skip[k], skip[k - 1]) << k;
    EXPECT_EQ((skip[k] - skip[0]) % period, Duration::zero()) << k;
  }
}

// All sleeps share one timer set for the earliest deadline: a short sleep that comes after a
// long one still ends on time, many timeouts whose operation won leave nothing behind that holds
// the timer back, and sleepers with the same deadline all wake.
Task<Duration> timed_sleep(Duration d) {
  const TimePoint start = Clock::now();
  co_await sleep(d);
  co_return Clock::now() - start;
}

Task<std::vector<Duration>> sleeps_after_long_ones() {
  auto long_sleeper = spawn(sleep_an_hour(CancellationToken()));
  for (int i = 0; i < 1000; ++i) {
    auto won = co_await timeout(1h, quick());
    if (!won) co_return std::vector<Duration>{};
  }
  JoinSet<Duration> same;
  for (int i = 0; i < 8; ++i) same.spawn(timed_sleep(20ms));
  std::vector<Duration> out;
  out.push_back(co_await timed_sleep(5ms));
  while (auto next = co_await same.join_next()) {
    if (!*next) co_return std::vector<Duration>{};
    out.push_back(**next);
  }
  long_sleeper.abort();
  auto joined = co_await long_sleeper.join();
  if (joined) co_return std::vector<Duration>{};
  co_return out;
}

TEST(Sleep, ShortSleepsAfterLongOnesEndOnTime) {
  auto got = run(sleeps_after_long_ones());
  ASSERT_EQ(got.size(), 9u);
  EXPECT_GE(got[0], 5ms);
  EXPECT_LT(got[0], 10s);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_GE(got[i], 20ms);
    EXPECT_LT(got[i], 10s);
  }
}

}  // namespace
}  // namespace ovrin::rt
