/*
 * Tests AsyncRwLock's sharing and exclusion through the try paths, and its queue order with
 * spawned tasks. A queued writer runs before a reader that arrived later, and aborting a queued
 * writer admits the reader behind it. Tasks record their turn in LockedLog, and the test polls
 * waiting() to know each task is queued before the next step.
 */
#include "platform/runtime/rwlock.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

using testing::run;

// Shared by the test and its tasks. order has its own mutex because tasks may record from
// different workers.
struct LockedLog {
  AsyncRwLock lock;
  std::mutex order_mu;
  std::vector<std::string> order;
  void record(std::string what) {
    std::lock_guard lk(order_mu);
    order.push_back(std::move(what));
  }
};

Task<void> read_and_record(std::shared_ptr<LockedLog> s, std::string name) {
  auto guard = co_await s->lock.read();
  s->record(std::move(name));
}

Task<void> write_and_record(std::shared_ptr<LockedLog> s, std::string name) {
  auto guard = co_await s->lock.write();
  s->record(std::move(name));
}

TEST(AsyncRwLock, ReadersShareAndWritersExclude) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  r1.reset();
  r2.reset();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
}

TEST(AsyncRwLock, QueuedWriterGoesBeforeLaterReaders) {
  auto s = std::make_shared<LockedLog>();
  auto reading = s->lock.try_read();
  ASSERT_TRUE(reading);
  auto writer = spawn(write_and_record(s, "writer"));
  ASSERT_TRUE(testing::eventually([&] { return s->lock.waiting() == 1; }));
  EXPECT_FALSE(s->lock.try_read());  // a new reader may not overtake the writer
  auto reader = spawn(read_and_record(s, "reader"));
  ASSERT_TRUE(testing::eventually([&] { return s->lock.waiting() == 2; }));
  // Releasing the only read lock lets grant_locked hand the lock to the writer at the front; the
  // reader follows when the writer's guard drops.
  reading.reset();
  EXPECT_TRUE(run(writer.join()));
  EXPECT_TRUE(run(reader.join()));
  EXPECT_EQ(s->order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(AsyncRwLock, CancelledWriterLetsTheReadersBehindItIn) {
  auto s = std::make_shared<LockedLog>();
  auto reading = s->lock.try_read();
  ASSERT_TRUE(reading);
  auto writer = spawn(write_and_record(s, "writer"));
  ASSERT_TRUE(testing::eventually([&] { return s->lock.waiting() == 1; }));
  auto reader = spawn(read_and_record(s, "reader"));
  ASSERT_TRUE(testing::eventually([&] { return s->lock.waiting() == 2; }));
  writer.abort();
  auto w = run(writer.join());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, JoinErrorKind::cancelled);
  // The first read lock is still held: the queued reader must get in alongside it.
  EXPECT_TRUE(run(reader.join()));
  // The writer never got the lock, so only the reader recorded.
  EXPECT_EQ(s->order, (std::vector<std::string>{"reader"}));
  EXPECT_EQ(s->lock.waiting(), 0u);
}

}  // namespace
}  // namespace ovrin::rt
