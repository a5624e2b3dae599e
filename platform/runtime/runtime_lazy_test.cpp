// Runs in its own process: nothing may have touched the runtime before this test.
#include <gtest/gtest.h>

#include <latch>

#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

TEST(RuntimeLazy, NoThreadsUntilFirstUseThenOneRuntimeForConcurrentCallers) {
  ASSERT_EQ(testing::thread_count(), 1u);

  // Making primitives and using their non-waiting operations starts nothing.
  CancellationToken token;
  token.child().cancel();
  auto [tx, rx] = mpsc::channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(rx.try_recv());
  auto [btx, brx] = broadcast::channel<int>(2);
  EXPECT_EQ(btx.send(1), 1u);
  auto [otx, orx] = oneshot::channel<int>();
  ASSERT_TRUE(otx.send(1));
  AsyncMutex mutex;
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_EQ(testing::thread_count(), 1u);
  EXPECT_EQ(Runtime::peek(), nullptr);

  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::vector<Runtime*> seen(kCallers, nullptr);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &Runtime::get();
    });
  }
  for (auto& t : callers) t.join();
  Runtime* rt = Runtime::peek();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(seen, std::vector<Runtime*>(kCallers, rt));
  // A joined thread can still be listed for a moment after join returns.
  EXPECT_TRUE(testing::eventually([&] { return testing::thread_count() == 1 + rt->worker_count(); }))
      << rt->worker_count() << " workers; threads: " << ::testing::PrintToString(testing::thread_names());
  EXPECT_EQ(testing::threads_named(kOsThreadName), rt->worker_count());
}

}  // namespace
}  // namespace ovrin::rt
