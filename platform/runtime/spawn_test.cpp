/*
 * Tests for spawn, join, abort, spawn_blocking, block_on_here and block_on_serving. Values come
 * back through join, and what a task throws becomes a JoinError of kind failed or cancelled;
 * blocking on the runtime from a worker is refused with kind runtime_thread. A shared Waits
 * fixture and parked_task park a task on each kind of wait. stop_each_kind_of_wait then ends that
 * wait, either by abort or by a BlockWatch interrupt, and checks the Cleanup counter and the state
 * of each primitive afterwards. Most tests go through testing::run, which throws on a failure or
 * when the deadline passes.
 */
#include "platform/runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::rt {
namespace {

using testing::Cleanup;
using testing::Gate;
using testing::answer;
using testing::run;


// Returns the join result as a value, so callers can inspect a JoinError; run only throws for a
// failure of this wrapper itself.
Task<Result<int, JoinError>> spawn_and_join(Task<int> task) {
  auto handle = spawn(std::move(task));
  co_return co_await handle.join();
}

TEST(Spawn, JoinGivesTheValue) {
  auto r = run(spawn_and_join(answer()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

// Each thrower yields once first, so the throw comes from a task that has already been suspended
// and resumed.
Task<int> throw_runtime_error() {
  co_await yield_now();
  throw std::runtime_error("boom");
}
Task<int> throw_non_exception() {
  co_await yield_now();
  throw 7;
}
Task<int> throw_operation_aborted() {
  co_await yield_now();
  // The case table expects operation_aborted to map to the cancelled kind, not failed.
  throw boost::system::system_error(asio::error::operation_aborted);
}

TEST(Spawn, WhatATaskThrowsBecomesAnErrorValue) {
  struct Case {
    Task<int> (*task)();
    JoinErrorKind kind;
    const char* message;
  };
  // The messages are compared as exact text of JoinError::message(), so changing its wording
  // breaks these cases.
  for (const Case& c : {
           Case{throw_runtime_error, JoinErrorKind::failed, "task failed: boom"},
           Case{throw_non_exception, JoinErrorKind::failed, "task failed: unknown exception"},
           Case{throw_operation_aborted, JoinErrorKind::cancelled, "task was cancelled"},
       }) {
    SCOPED_TRACE(c.message);
    // c.task() is called afresh for each blocker, because a Task is consumed when awaited.
    auto joined = run(spawn_and_join(c.task()));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, c.kind);
    EXPECT_EQ(joined.error().message(), c.message);
    // The same boundary holds for block_on, block_on_here and block_on_serving.
    auto blocked = block_on(c.task());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), c.message);
    auto here = block_on_here(c.task(), {});
    ASSERT_FALSE(here);
    EXPECT_EQ(here.error().message(), c.message);
    auto served = block_on_serving(c.task(), {});
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().message(), c.message);
  }
}

// Writes the running thread's id through the shared pointer so the caller can compare threads, and
// reports whether it runs as a worker.
Task<bool> note_thread(std::shared_ptr<std::thread::id> out) {
  *out = std::this_thread::get_id();
  co_return current_thread_role() == ThreadRole::worker;
}

// Under block_on_here this body runs on the test thread, while the spawned child runs on a worker;
// the test checks both thread ids.
Task<std::thread::id> own_and_spawned_threads(std::shared_ptr<std::thread::id> spawned_on) {
  auto on_worker = co_await spawn(note_thread(spawned_on)).join();
  EXPECT_TRUE(on_worker && *on_worker);
  co_return std::this_thread::get_id();
}

// Calls block_on_here from inside a spawned task, that is on a worker, where it must give a
// runtime_thread error instead of blocking.
Task<Result<int, JoinError>> block_here_from_a_worker() { co_return block_on_here(answer(), {}); }

TEST(BlockOnHere, RunsOnTheCallingThreadAndIsRefusedOnAWorker) {
  auto spawned_on = std::make_shared<std::thread::id>();
  auto r = block_on_here(own_and_spawned_threads(spawned_on), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::this_thread::get_id());
  EXPECT_NE(*spawned_on, std::this_thread::get_id());
  EXPECT_EQ(*block_on_here(answer(), {}), 42);

  // The value is a Result of a Result: the outer join succeeds, and the inner one holds the
  // refusal.
  auto refused = run(spawn(block_here_from_a_worker()).join());
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind, JoinErrorKind::runtime_thread);
}

// Thread ids before and after the sleep, and whether the thread had the worker role when the task
// began.
struct Seen {
  std::thread::id before, after;
  bool worker_role = false;
};

// Notes where it runs before and after a timer of the shared event loop completes.
Task<Seen> around_a_timer() {
  Seen seen;
  seen.before = std::this_thread::get_id();
  seen.worker_role = current_thread_role() == ThreadRole::worker;
  co_await sleep(std::chrono::milliseconds(5));
  seen.after = std::this_thread::get_id();
  co_return seen;
}

Task<Result<Seen, JoinError>> serve_from_a_worker() { co_return block_on_serving(around_a_timer(), {}); }

TEST(BlockOnServing, TheCallerRunsTheTaskAndTakesOverTheEventLoop) {
  // An idle worker holds the event loop: the waiting thread has it handed over, so the timer's
  // completion and what it resumes run here too.
  for (int round = 0; round < 3; ++round) {
    // Done three times, so the event loop is handed to this thread and back again repeatedly.
    auto r = block_on_serving(around_a_timer(), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->before, std::this_thread::get_id());
    EXPECT_EQ(r->after, std::this_thread::get_id());
    EXPECT_TRUE(r->worker_role) << "a worker while it serves";
    EXPECT_EQ(current_thread_role(), ThreadRole::none) << "and itself again after";
  }
  // The workers take the event loop up again once it has left.
  auto later = run(spawn(around_a_timer()).join());
  ASSERT_TRUE(later);
  EXPECT_NE(later->after, std::this_thread::get_id());

  auto refused = run(spawn(serve_from_a_worker()).join());
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind, JoinErrorKind::runtime_thread);
}

// Gives -1 when recv yields no value.
Task<int> received(std::shared_ptr<mpsc::Receiver<int>> rx) {
  auto v = co_await rx->recv();
  co_return v ? *v : -1;
}

// Sent from a worker, in reverse, once the waiters have had time to park.
Task<void> send_in_reverse(std::vector<mpsc::Sender<int>>* txs) {
  co_await sleep(std::chrono::milliseconds(20));
  // The condition i-- > 0 tests and then decrements, so for 12 senders i runs 11 down to 0. Each
  // capacity-1 channel is empty, so every try_send of i*10 has room.
  for (std::size_t i = txs->size(); i-- > 0;) (void)(*txs)[i].try_send(static_cast<int>(i) * 10);
}

// Twelve threads each serve the event loop while they wait; -2 records a block_on_serving that
// failed.
TEST(BlockOnServing, MoreWaitersThanGuestPlacesAllGetTheirValues) {
  constexpr int kThreads = 12;
  std::vector<std::shared_ptr<mpsc::Receiver<int>>> rxs;
  std::vector<mpsc::Sender<int>> txs;
  for (int i = 0; i < kThreads; ++i) {
    auto [tx, rx] = mpsc::channel<int>(1);
    txs.push_back(std::move(tx));
    rxs.push_back(std::make_shared<mpsc::Receiver<int>>(std::move(rx)));
  }
  std::vector<int> got(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = block_on_serving(received(rxs[i]), {});
      got[i] = r ? *r : -2;
    });
  }
  // The sender sleeps 20 ms on a worker first, so most threads are already parked in recv when
  // values arrive.
  ASSERT_TRUE(run(spawn(send_in_reverse(&txs)).join()));
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], i * 10);
}

// What an aborted task can be parked on: every kind of wait the runtime offers.
struct Waits {
  // Each field sets up one wait that cannot finish by itself. full is preloaded with one value so
  // send parks, and empty makes recv park. held keeps the mutex locked so lock parks, and forever
  // stays parked until token is cancelled.
  CancellationToken token;
  std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> full = mpsc::channel<int>(1);
  std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> empty = mpsc::channel<int>(1);
  std::pair<oneshot::Sender<int>, oneshot::Receiver<int>> once = oneshot::channel<int>();
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  Gate gate;
  JoinHandle<void> forever;
};

enum class WaitKind { sleep, recv, send, oneshot, token, mutex, join, blocking };

// Ends only when w->token is cancelled.
Task<void> park_forever(std::shared_ptr<Waits> w) { co_await w->token.cancelled(); }

Task<void> parked_task(std::shared_ptr<Waits> w, WaitKind kind,
                       std::shared_ptr<std::atomic<int>> cleaned) {
  // Cleanup adds one when the frame is destroyed, so a count of 1 proves the stopped task unwound
  // exactly once.
  Cleanup cleanup(*cleaned);
  switch (kind) {
    case WaitKind::sleep:
      co_await sleep(std::chrono::hours(1));
      break;
    case WaitKind::recv:
      (void)co_await w->empty.second.recv();
      break;
    case WaitKind::send:
      (void)co_await w->full.first.send(2);
      break;
    case WaitKind::oneshot:
      (void)co_await w->once.second.recv();
      break;
    case WaitKind::token:
      co_await w->token.cancelled();
      break;
    case WaitKind::mutex:
      (void)co_await w->mutex.lock();
      break;
    case WaitKind::join:
      (void)co_await w->forever.join();
      break;
    case WaitKind::blocking: {
      // The lambda is named before being moved in, which keeps the temporary out of the co_await
      // expression. gate.wait holds a blocking-pool thread until the gate is opened or the
      // deadline passes.
      auto wait_gate = [w] { return w->gate.wait(); };
      (void)co_await spawn_blocking(std::move(wait_gate));
    } break;
  }
}

// Parks a task on each kind of wait, stops it with `stop` (which gives the task's outcome) and
// checks that it unwound and left the primitive consistent.
template <class Stop>
void stop_each_kind_of_wait(Stop stop) {
  for (WaitKind kind : {WaitKind::sleep, WaitKind::recv, WaitKind::send, WaitKind::oneshot,
                        WaitKind::token, WaitKind::mutex, WaitKind::join, WaitKind::blocking}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto w = std::make_shared<Waits>();
    // Fills the capacity-1 channel so the send case has to park.
    ASSERT_TRUE(w->full.first.try_send(1));
    w->forever = spawn(park_forever(w));
    auto cleaned = std::make_shared<std::atomic<int>>(0);
    Result<void, JoinError> r = stop(parked_task(w, kind, cleaned));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinErrorKind::cancelled);
    EXPECT_EQ(cleaned->load(), 1);
    // Nobody is still queued on the primitive.
    EXPECT_EQ(w->mutex.waiting(), 0u);
    // Once the guard is released, a successful try_lock shows that the stopped waiter never took
    // the lock.
    w->held.reset();
    EXPECT_TRUE(w->mutex.try_lock());
    // Exactly the preloaded 1 remains, so the aborted send(2) never landed.
    EXPECT_EQ(*w->full.second.try_recv(), 1);
    EXPECT_EQ(w->full.second.try_recv().error(), TryRecvError::empty);
    // Releases the blocking thread and the forever task so nothing outlives this round; joining
    // forever must then succeed.
    w->gate.open();
    w->token.cancel();
    EXPECT_TRUE(run(w->forever.join()));
  }
}

TEST(Spawn, AbortEndsAWaitAndUnwindsTheTask) {
  stop_each_kind_of_wait([](Task<void> task) {
    auto handle = spawn(std::move(task));
    // Abort comes before join, while the task is still parked.
    handle.abort();
    return run(handle.join());
  });
}

TEST(BlockOnHereAndServing, AnInterruptEndsAWaitAndUnwindsTheTask) {
  using Blocker = Result<void, JoinError> (*)(Task<void>, const BlockWatch&);
  for (Blocker block : {Blocker{&block_on_here<void>}, Blocker{&block_on_serving<void>}}) {
    stop_each_kind_of_wait([block](Task<void> task) {
      int asked = 0;
      // The predicate counts its calls and asks to stop on the second; the check below requires it
      // not to be called again after that.
      BlockWatch watch{std::chrono::milliseconds(1), [&asked] { return ++asked == 2; }};
      Result<void, JoinError> r = block(std::move(task), watch);
      EXPECT_EQ(asked, 2) << "asked no more once it said stop";
      return r;
    });
  }
}

TEST(Spawn, AbortAfterTheEndKeepsTheValue) {
  auto handle = spawn(answer());
  // Waits until the task has finished, so the abort arrives after its value exists.
  ASSERT_TRUE(testing::eventually([&] { return handle.is_finished(); }));
  handle.abort();
  auto r = run(handle.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

Task<void> send_later(oneshot::Sender<int> tx) {
  co_await yield_now();
  (void)tx.send(5);
}

TEST(Spawn, DroppingTheHandleDetaches) {
  auto [tx, rx] = oneshot::channel<int>();
  { auto dropped = spawn(send_later(std::move(tx))); }
  auto r = run(rx.recv());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
}

Task<Result<void, JoinError>> join_with_token(JoinHandle<void>* handle, CancellationToken token) {
  co_return co_await handle->join(token);
}

TEST(Spawn, JoinWithCancelledTokenLeavesTheTaskRunning) {
  auto w = std::make_shared<Waits>();
  auto handle = spawn(park_forever(w));
  CancellationToken stop;
  stop.cancel();
  // The token is cancelled before the join begins, so the join ends with wait_cancelled while the
  // task itself keeps running.
  auto r = run(join_with_token(&handle, stop));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinErrorKind::wait_cancelled);
  EXPECT_EQ(r.error().message(), "join was cancelled");
  EXPECT_FALSE(handle.is_finished());
  // Cancelling the park token lets the task end, so a plain join then succeeds.
  w->token.cancel();
  EXPECT_TRUE(run(handle.join()));
}

Task<Result<int, JoinError>> blocking_answer() {
  co_return co_await spawn_blocking([] { return 42; });
}
Task<Result<int, JoinError>> blocking_throw() {
  // The result's message is "task failed: " followed by the exception's what() text.
  co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
}
Task<Result<std::unique_ptr<int>, JoinError>> blocking_move_only() {
  auto owned = std::make_unique<int>(3);
  // The captured unique_ptr makes the lambda move-only; it is moved into spawn_blocking and its
  // result moved back out.
  auto give_back = [p = std::move(owned)]() mutable { return std::move(p); };
  co_return co_await spawn_blocking(std::move(give_back));
}

TEST(SpawnBlocking, GivesTheResultOrTheError) {
  auto ok = run(blocking_answer());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  auto failed = run(blocking_throw());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "task failed: disk on fire");
  auto moved = run(blocking_move_only());
  ASSERT_TRUE(moved);
  EXPECT_EQ(**moved, 3);
}

}  // namespace
}  // namespace ovrin::rt
