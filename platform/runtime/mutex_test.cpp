/*
 * Checks AsyncMutex under contention and for arrival order, with tasks sharing one Shared record.
 * Exclusion shows up as no overlap count and no lost increments. Order is checked by queueing
 * waiters one at a time behind a held lock.
 */
#include "platform/runtime/mutex.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/join_set.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

using testing::run;

struct Shared {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long counter = 0;  // guarded by mutex
  std::mutex order_mu;
  std::vector<int> order;
};

// Yields while holding the lock, so other workers get every chance to break in.
Task<void> increment(std::shared_ptr<Shared> s, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await s->mutex.lock();
    // A nonzero previous value means another task was already inside while this one held the lock.
    if (s->inside.fetch_add(1) != 0) s->overlaps.fetch_add(1);
    long seen = s->counter;
    // Yielding between the read and the write means any overlap loses an update, leaving counter
    // below 16 × 100 = 1600.
    co_await yield_now();
    s->counter = seen + 1;
    s->inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, ExcludesUnderContention) {
  auto s = std::make_shared<Shared>();
  constexpr int kTasks = 16;
  constexpr int kTimes = 100;
  JoinSet<void> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.spawn(increment(s, kTimes));
  while (auto r = run(tasks.join_next())) ASSERT_TRUE(*r) << r->error().message();
  EXPECT_EQ(s->overlaps.load(), 0);
  EXPECT_EQ(s->counter, kTasks * kTimes);
}

Task<void> take_and_record(std::shared_ptr<Shared> s, int id) {
  auto guard = co_await s->mutex.lock();
  std::lock_guard lk(s->order_mu);
  s->order.push_back(id);
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrder) {
  auto s = std::make_shared<Shared>();
  auto held = s->mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(s->mutex.try_lock());
  std::vector<JoinHandle<void>> waiters;
  for (int id = 0; id < 4; ++id) {
    waiters.push_back(spawn(take_and_record(s, id)));
    // Each waiter must be parked before the next is spawned, so the arrival order is fixed as 0 to
    // 3.
    ASSERT_TRUE(testing::eventually([&] { return s->mutex.waiting() == std::size_t(id) + 1; }));
  }
  held.reset();
  for (auto& w : waiters) EXPECT_TRUE(run(w.join()));
  EXPECT_EQ(s->order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace ovrin::rt
