/*
 * Exercises BlockingPool and spawn_blocking. Gates hold jobs on their threads, so thread counts
 * and queueing can be observed while the jobs are stuck. Test-local pools use explicit limits and
 * keep-alive times. The first test instead goes through the runtime's own pool.
 */
#include "platform/runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <system_error>

#include "platform/runtime/join_set.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

using testing::Gate;

BlockingPool::Options options(std::size_t max_threads, std::chrono::milliseconds keep_alive) {
  return BlockingPool::Options{max_threads, keep_alive, {}};
}

// True only if spawn_blocking succeeded and the job's arrive_and_wait returned true.
Task<bool> meet_on_pool(std::shared_ptr<Gate> gate) {
  auto meet = [gate] { return gate->arrive_and_wait(); };
  auto r = co_await spawn_blocking(std::move(meet));
  co_return r&&* r;
}

// Every job waits for all the others, so they only finish if all of them run at once.
TEST(BlockingPool, GrowsPastTheWorkerCount) {
  // Four more jobs than runtime workers, so a pool capped at the worker count could not meet at
  // the gate.
  const std::size_t n = Runtime::get().worker_count() + 4;
  auto gate = std::make_shared<Gate>(n);
  JoinSet<bool> jobs;
  for (std::size_t i = 0; i < n; ++i) jobs.spawn(meet_on_pool(gate));
  std::size_t met = 0;
  while (auto r = testing::run(jobs.join_next())) {
    ASSERT_TRUE(*r) << r->error().message();
    if (**r) ++met;
  }
  EXPECT_EQ(met, n);
}

TEST(BlockingPool, QueuesBeyondTheLimitAndRunsEverything) {
  BlockingPool pool(options(2, std::chrono::seconds(10)));
  Gate release;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      release.wait();
      ++done;
    }));
  }
  // Blocked jobs never free a thread. So the first two submits start threads, and the other three
  // wait in the queue.
  EXPECT_EQ(pool.thread_count(), 2u);
  release.open();
  EXPECT_TRUE(testing::eventually([&] { return done == 5; }));
}

TEST(BlockingPool, IdleThreadsRetire) {
  // A 1 ms keep_alive makes the thread exit soon after its job, once its timed wait runs out with
  // no claim.
  BlockingPool pool(options(8, std::chrono::milliseconds(1)));
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_TRUE(testing::eventually([&] { return pool.thread_count() == 0; }));
  // A retired pool starts threads again.
  std::promise<void> again;
  ASSERT_TRUE(pool.submit([&] { again.set_value(); }));
  again.get_future().wait();
}

TEST(BlockingPool, ThrowingJobDoesNotKillItsThread) {
  BlockingPool pool(options(1, std::chrono::seconds(10)));
  // thread_main catches what the job throws. With max_threads 1, the next job can only run if that
  // same thread survives.
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("job failed"); }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, ThreadStartFailure) {
  int starts = 0;
  BlockingPool::Options o = options(4, std::chrono::seconds(10));
  // Only the first start succeeds. The second submit's start throws, but threads falls back to 1,
  // not 0, so its job stays queued for the busy thread.
  o.start_thread = [&](std::function<void()> body) {
    if (++starts > 1)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  BlockingPool pool(std::move(o));
  Gate release;
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([&] {
    release.wait();
    ++done;
  }));
  // No new thread, but the running one takes the job later.
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  release.open();
  EXPECT_TRUE(testing::eventually([&] { return done == 2; }));

  BlockingPool::Options none = options(4, std::chrono::seconds(10));
  // Every start throws, so threads returns to 0. submit then pops the job and reports the failure
  // text.
  none.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  BlockingPool empty(std::move(none));
  auto r = empty.submit([] {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("starting a blocking-pool thread failed: ")) << r.error();
}

TEST(BlockingPool, DestructionWaitsForRunningJobs) {
  std::atomic<bool> finished{false};
  Gate started;
  {
    BlockingPool pool(options(1, std::chrono::seconds(10)));
    ASSERT_TRUE(pool.submit([&] {
      started.arrive();
      std::this_thread::yield();
      finished = true;
    }));
    // Destruction begins only after the job has started. The destructor must then wait for the job
    // to set finished.
    ASSERT_TRUE(started.wait());
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace ovrin::rt
