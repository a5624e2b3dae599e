/*
 * Tests the process-wide runtime and the parts under it: worker sizing and names, the role each
 * kind of thread reports, work that keeps moving while a worker is blocked, and block_on from each
 * kind of thread and under BlockWatch. It also covers a failed build and OnceSlot's build-once and
 * retry-after-throw rules. Tests other than the build and OnceSlot ones share the runtime that
 * Runtime::get builds on first use.
 */
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <system_error>

#include "platform/runtime/once_slot.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

using testing::answer;
using testing::run;


Task<ThreadRole> role_in_task() { co_return current_thread_role(); }

// spawn_blocking's result is an error when the job could not run; none then makes the role check
// fail.
Task<ThreadRole> role_in_blocking_job() {
  auto r = co_await spawn_blocking([] { return current_thread_role(); });
  co_return r ? *r : ThreadRole::none;
}

TEST(Runtime, WorkersAreNamedAndSizedByHardware) {
  Runtime& rt = Runtime::get();
  EXPECT_EQ(&rt, &Runtime::get());
  // For example, 8 hardware threads give 16 workers, and a reported count of 0 is treated as 1,
  // giving 2.
  EXPECT_EQ(rt.worker_count(), 2 * std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(rt.thread_name(), "ovrin-code-worker");
  // Linux thread names hold 15 characters plus the terminator, so the OS name is a prefix of the
  // longer runtime name.
  EXPECT_EQ(kOsThreadName.size(), 15u);
  EXPECT_TRUE(kThreadName.starts_with(kOsThreadName));
  EXPECT_GE(testing::threads_named(kOsThreadName), rt.worker_count());
  EXPECT_EQ(rt.blocking_pool().max_threads(), 512u);
}

TEST(Runtime, ThreadRoles) {
  EXPECT_FALSE(is_runtime_thread());
  EXPECT_EQ(run(role_in_task()), ThreadRole::worker);
  EXPECT_EQ(run(role_in_blocking_job()), ThreadRole::blocking);
}

// A handler that blocks its worker: what it queued behind itself, a timer it set and work
// spawned from it that needs several workers at once all still run while it blocks.
TEST(Scheduler, AWorkerBlockedInAHandlerHoldsUpNeitherItsQueueNorTimersNorOtherWorkers) {
  // Four handlers must run side by side, which needs four workers besides the blocked one.
  constexpr int kTogether = 4;
  const WorkerExecutor ex = Runtime::get().executor();
  // Shared with the handlers: on a failure some may still wait after the test.
  struct Latches {
    std::latch behind{1}, fired{1}, together{kTogether}, release{1};
    std::optional<asio::steady_timer> timer;
  };
  auto l = std::make_shared<Latches>();
  // Posted from outside, so it goes on the shared queue. The posts made inside it land on the
  // running worker's own queue, behind this handler, which then blocks.
  asio::post(ex, [l, ex] {
    asio::post(ex, [l] { l->behind.count_down(); });
    // The timer fires only if some other worker takes up the event loop, since this one does not
    // return to it.
    l->timer.emplace(ex, std::chrono::milliseconds(20));
    l->timer->async_wait([l](boost::system::error_code) { l->fired.count_down(); });
    // Each blocks its worker until all have started: only workers side by side get through.
    for (int i = 0; i < kTogether; ++i) {
      asio::post(ex, [l] {
        l->together.count_down();
        l->together.wait();
      });
    }
    // Holds this worker until the test counts down release at the end.
    l->release.wait();
  });
  const auto within = [](std::latch& latch) {
    return testing::eventually([&latch] { return latch.try_wait(); });
  };
  EXPECT_TRUE(within(l->behind));
  EXPECT_TRUE(within(l->fired));
  EXPECT_TRUE(within(l->together));
  // Lets the blocked handler return so its worker is free for later tests.
  l->release.count_down();
}

TEST(Runtime, BlockOnFromForeignThreads) {
  constexpr int kThreads = 8;
  std::vector<int> got(kThreads, 0);
  std::vector<std::thread> threads;
  // All threads start together, so several foreign threads are inside block_on at once.
  std::latch start(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = block_on(answer());
      got[i] = r ? *r : -1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, std::vector<int>(kThreads, 42));
}

// Runs on a worker, where block_on is expected to be refused rather than block the worker.
Task<Result<int, JoinError>> block_on_in_task() { co_return block_on(answer()); }

Task<Result<int, JoinError>> block_on_in_blocking_job() {
  auto r = co_await spawn_blocking([] { return block_on(answer()); });
  if (!r) co_return unexpected(r.error());
  co_return std::move(*r);
}

Task<Result<int, JoinError>> block_on_watched_in_task() {
  co_return block_on(answer(), BlockWatch{std::chrono::milliseconds(1), [] { return true; }});
}

TEST(Runtime, BlockOnRefusedOnWorkersAllowedOnBlockingPool) {
  Result<int, JoinError> on_worker = run(block_on_in_task());
  ASSERT_FALSE(on_worker);
  EXPECT_EQ(on_worker.error().kind, JoinErrorKind::runtime_thread);
  EXPECT_EQ(on_worker.error().message(), "block_on called from a runtime thread");

  Result<int, JoinError> on_pool = run(block_on_in_blocking_job());
  ASSERT_TRUE(on_pool);
  EXPECT_EQ(*on_pool, 42);
}

// Waits for a token no one cancels; only an abort ends it before the deadline.
Task<bool> wait_for_abort(std::atomic<int>& unwound) {
  testing::Cleanup guard(unwound);
  CancellationToken never;
  // kDeadline bounds the wait, so the test ends even if the abort never comes.
  auto r = co_await timeout(testing::kDeadline, never.cancelled());
  co_return r.has_value();
}

TEST(Runtime, BlockOnWatchAbortsOnInterruptAndWaitsForCleanUp) {
  std::atomic<int> unwound{0};
  int checks = 0;
  bool other_thread = false;
  const auto waiter = std::this_thread::get_id();
  // Checked every millisecond. The third check reports an interrupt, and each check records
  // whether it ran off the waiting thread.
  BlockWatch watch{std::chrono::milliseconds(1), [&] {
                     other_thread |= std::this_thread::get_id() != waiter;
                     return ++checks == 3;
                   }};
  Result<bool, JoinError> r = block_on(wait_for_abort(unwound), watch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinErrorKind::cancelled);
  EXPECT_EQ(unwound.load(), 1);  // the clean-up ran before block_on returned
  EXPECT_EQ(checks, 3);          // no checks after the interrupt
  EXPECT_FALSE(other_thread);

  // A watch that never fires leaves the result alone, and a watch does not make block_on usable on
  // a worker.
  BlockWatch calm{std::chrono::milliseconds(1), [] { return false; }};
  Result<int, JoinError> answered = block_on(answer(), calm);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 42);
  Result<int, JoinError> refused = run(block_on_watched_in_task());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, JoinErrorKind::runtime_thread);
}

TEST(Runtime, FailedBuildStopsStartedWorkersAndReports) {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  Runtime::Options options;
  options.workers = 4;
  options.start_thread = [&](std::function<void()> body) {
    // The third call throws, after two threads have started and before started counts it.
    if (started == 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    return std::thread([&finished, body = std::move(body)] {
      body();
      ++finished;
    });
  };
  try {
    // Throws from the worker-starting loop. build wraps the error, and deleting the partly built
    // runtime stops and joins the two workers already started.
    Runtime::build(std::move(options));
    FAIL() << "build succeeded";
  } catch (const RuntimeBuildError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("creating the async runtime failed: "))
        << e.what();
  }
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(finished.load(), 2);  // joined before the error left build()
}

TEST(OnceSlot, FailedBuildLeavesSlotEmptyForTheNextCall) {
  detail::OnceSlot<int> slot;
  static int value = 7;
  int calls = 0;
  auto failing = [&]() -> int* {
    ++calls;
    throw RuntimeBuildError("creating the async runtime failed: test");
  };
  EXPECT_THROW(slot.get(failing), RuntimeBuildError);
  EXPECT_EQ(slot.peek(), nullptr);
  // After the throw, the slot builds again on the next call.
  EXPECT_EQ(&slot.get([&] {
    ++calls;
    return &value;
  }),
            &value);
  // The slot is already filled, so this builder is not called; calls staying at 2 shows that.
  EXPECT_EQ(&slot.get([&] {
    ++calls;
    return static_cast<int*>(nullptr);
  }),
            &value);
  EXPECT_EQ(calls, 2);
}

TEST(OnceSlot, ConcurrentFirstCallsBuildOnce) {
  detail::OnceSlot<int> slot;
  static int value = 1;
  std::atomic<int> builds{0};
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<int*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The threads start together, so several reach the empty slot at once; the mutex and the
      // second load let only one of them build.
      start.arrive_and_wait();
      seen[i] = &slot.get([&] {
        ++builds;
        return &value;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(seen, std::vector<int*>(kThreads, &value));
}

}  // namespace
}  // namespace ovrin::rt
