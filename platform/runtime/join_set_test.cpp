/*
 * Tests JoinSet: joining yields each task's value or failure until the set is empty, and abort_all
 * or destroying the set ends tasks that would never finish on their own.
 */
#include "platform/runtime/join_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

using testing::run;

Task<int> value_after_yields(int v) {
  // The number of yields is v % 3, which varies the order in which tasks finish. v = 7 yields once
  // and then throws.
  for (int i = 0; i < v % 3; ++i) co_await yield_now();
  if (v == 7) throw std::runtime_error("seven");
  co_return v;
}

Task<std::vector<std::string>> join_everything(int n) {
  JoinSet<int> set;
  for (int i = 0; i < n; ++i) set.spawn(value_after_yields(i));
  std::vector<std::string> seen;
  while (auto r = co_await set.join_next()) {
    seen.push_back(*r ? std::to_string(**r) : r->error().message());
  }
  // Once join_next has returned nullopt, size must be zero.
  if (!set.empty()) seen.push_back("set not empty");
  co_return seen;
}

TEST(JoinSet, JoinsEveryTaskThenReportsEmpty) {
  auto seen = run(join_everything(10));
  std::sort(seen.begin(), seen.end());
  // The finishing order is not fixed, so the results are sorted; the failure text sorts after
  // every digit.
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "8", "9",
                                            "task failed: seven"}));
}

Task<void> wait_forever(CancellationToken never, mpsc::Sender<int> cleanups) {
  struct Report {
    mpsc::Sender<int>& tx;
    // The destructor runs whenever the frame is destroyed, including on abort, so each ended task
    // sends exactly one 1.
    ~Report() { (void)tx.try_send(1); }
  } report{cleanups};
  co_await never.cancelled();
}

Task<std::vector<JoinErrorKind>> abort_all_then_join(int n) {
  CancellationToken never;
  // A capacity of n lets all n try_sends succeed without waiting for the receiver.
  auto [tx, rx] = mpsc::channel<int>(static_cast<std::size_t>(n));
  JoinSet<void> set;
  for (int i = 0; i < n; ++i) set.spawn(wait_forever(never, tx));
  set.abort_all();
  std::vector<JoinErrorKind> kinds;
  while (auto r = co_await set.join_next()) {
    // A task that succeeded is recorded as failed, so that the comparison with all cancelled
    // fails.
    kinds.push_back(*r ? JoinErrorKind::failed : r->error().kind);
  }
  co_return kinds;
}

TEST(JoinSet, AbortAllCancelsEveryTask) {
  EXPECT_EQ(run(abort_all_then_join(5)), std::vector<JoinErrorKind>(5, JoinErrorKind::cancelled));
}

Task<int> count_cleanups(mpsc::Receiver<int> rx, int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) {
    auto r = co_await rx.recv();
    if (r) total += *r;
  }
  co_return total;
}

TEST(JoinSet, DestroyingTheSetAbortsItsTasks) {
  constexpr int kTasks = 5;
  CancellationToken never;
  auto [tx, rx] = mpsc::channel<int>(kTasks);
  {
    JoinSet<void> set;
    for (int i = 0; i < kTasks; ++i) set.spawn(wait_forever(never, tx));
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kTasks));
  }
  // The set's destructor aborted all five tasks, so their cleanups sum to five.
  EXPECT_EQ(run(count_cleanups(std::move(rx), kTasks)), kTasks);
}

}  // namespace
}  // namespace ovrin::rt
