/*
 * Checks that a cancel reaches a token's descendants and nothing above or beside it, that every
 * waiter in a deep chain of children wakes, and that until_cancelled tells the token firing apart
 * from the task failing or the caller aborting its own task.
 */
#include "platform/runtime/cancel.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

using testing::run;

TEST(CancellationToken, CancellingFlowsDownToChildrenOnly) {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();

  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  // late is made before root.cancel, so it sits in sibling's children list and the cancel reaches
  // it through root, then sibling, then late.
  CancellationToken late = sibling.child();
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(late.is_cancelled());
  // A child of an already cancelled token starts cancelled and is never added to the parent's
  // children.
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
}

Task<void> await_cancelled(CancellationToken token) { co_await token.cancelled(); }

TEST(CancellationToken, CancelledCompletesEveryWaiterOfEveryDescendant) {
  CancellationToken root;
  std::vector<JoinHandle<void>> waiters;
  CancellationToken t = root;
  // Fifty levels with two waiters each gives 100 waits, all woken by one cancel at the top of the
  // chain.
  for (int depth = 0; depth < 50; ++depth) {
    t = t.child();
    waiters.push_back(spawn(await_cancelled(t)));
    waiters.push_back(spawn(await_cancelled(t)));
  }
  root.cancel();
  for (auto& w : waiters) EXPECT_TRUE(run(w.join()));
}

Task<int> mark_and_answer(std::shared_ptr<std::atomic<bool>> ran) {
  ran->store(true);
  co_return 42;
}

Task<Result<int, Cancelled>> answer_until(CancellationToken token,
                                          std::shared_ptr<std::atomic<bool>> ran) {
  co_return co_await until_cancelled(token, mark_and_answer(ran));
}

TEST(UntilCancelled, PreCancelledDoesNotStartTheTaskAndLiveTokenPassesTheValue) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  CancellationToken cancelled;
  cancelled.cancel();
  auto r = run(answer_until(cancelled, ran));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "cancelled");
  // until_cancelled returns before awaiting the task, so its body never runs and the flag stays
  // false.
  EXPECT_FALSE(ran->load());

  auto ok = run(answer_until(CancellationToken(), ran));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
}

Task<int> fails_soon() {
  co_await yield_now();
  throw std::runtime_error("inner failed");
}
Task<int> never() {
  // A fresh token that nobody else holds is never cancelled, so this task ends only when it is
  // aborted.
  co_await CancellationToken().cancelled();
  co_return 0;
}
Task<Result<int, Cancelled>> never_until(CancellationToken token) {
  co_return co_await until_cancelled(std::move(token), never());
}

// The token's side of the race ends quietly when the task wins; the task's own failure and the
// caller's abort must still come through as what they are, not as "cancelled".
TEST(UntilCancelled, ATaskFailureOrTheCallersAbortIsNotTakenForTheToken) {
  auto failed = block_on(until_cancelled(CancellationToken(), fails_soon()));
  ASSERT_FALSE(failed);
  // The task's exception goes into a JoinError of kind failed, whose message prefixes "task
  // failed: " to what it said.
  EXPECT_EQ(failed.error().message(), "task failed: inner failed");

  JoinHandle<Result<int, Cancelled>> h = spawn(never_until(CancellationToken()));
  // Aborting the outer task must show up as a JoinError of kind cancelled on the join, not as a
  // Cancelled result from the token.
  h.abort();
  auto aborted = run(h.join());
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, JoinErrorKind::cancelled);
}

}  // namespace
}  // namespace ovrin::rt
