// Running tasks: spawn (a task on the runtime, each on its own strand), JoinHandle (join, abort,
// detach by dropping), block_on (the one way for synchronous code to wait for a task) and
// spawn_blocking (a blocking call on the blocking pool). An exception never leaves a task: it
// becomes a JoinError. Abort is Asio terminal cancellation: the task ends at its next await
// point with operation_aborted, unwinding (and so cleaning up) as it goes. Thread-safe.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "platform/runtime/cancel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace ovrin::rt {

template <class T>
class JoinHandle;

// What a thread blocked in block_on does while it waits: every `every` it calls `interrupted`
// (on the waiting thread, nothing locked); once that returns true the task is aborted and the
// wait goes on until the task has ended, its clean-up done. Without `interrupted` the thread
// just sleeps until the task ends.
struct BlockWatch {
  std::chrono::milliseconds every{100};
  std::function<bool()> interrupted;
};

namespace detail {

using rt::Strand;

struct TaskCore {
  TaskCore();
  virtual ~TaskCore() = default;
  // Records a failure as the outcome, unless the task already has one.
  virtual void fail(JoinError error) = 0;

  Strand strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::mutex mu;
  bool done = false;
  std::condition_variable done_cv;  // for block_on
  WaitQueue joiners{mu};
  std::atomic<Scheduler::Guest*> guest{nullptr};  // a thread serving while it waits for this

  static void abort(const std::shared_ptr<TaskCore>& core);
  // After done is set: ends the wait of a guest serving for it.
  void notify_guest() noexcept;
};

// Blocks the calling thread until `core` is done, watched by `watch`.
void wait_done(const std::shared_ptr<TaskCore>& core, const BlockWatch& watch);

// Runs `body` to its end on an event loop of the calling thread, watched by `watch`.
void run_here(Task<void> body, const BlockWatch& watch);

// Starts `body` as core's task and blocks until it is done, the calling thread serving as a
// guest worker meanwhile (plain waiting when no guest place is free).
void serve_task(Task<void> body, const std::shared_ptr<TaskCore>& core, const BlockWatch& watch);

template <class T>
Task<void> run_into(Task<T> task, std::optional<Result<T, JoinError>>* out) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->emplace();
    } else {
      out->emplace(co_await std::move(task));
    }
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  out->emplace(unexpected(JoinError::from_exception(error)));
}

// co_spawns `body` on core's strand, bound to core's cancellation signal. Not a template, so the
// spawn machinery is compiled once.
void start_task(Task<void> body, std::shared_ptr<TaskCore> core);

template <class T>
struct TaskState final : TaskCore {
  std::optional<Result<T, JoinError>> result;

  void fail(JoinError error) override { finish(unexpected(std::move(error))); }

  void finish(Result<T, JoinError> r) {
    std::vector<WaitQueue::Ptr> wake;
    {
      std::lock_guard lk(mu);
      if (done) return;
      result.emplace(std::move(r));
      done = true;
      joiners.take_all(wake);
    }
    done_cv.notify_all();
    WaitQueue::resume_all(wake);
    notify_guest();
  }

  // With mu held and done set.
  Result<T, JoinError> take_locked() {
    if (!result) return unexpected(JoinError{JoinErrorKind::failed, "result already taken"});
    Result<T, JoinError> r = std::move(*result);
    result.reset();
    return r;
  }

};

template <class T>
Task<void> run_task(Task<T> task, std::shared_ptr<TaskState<T>> state) {
  Result<T, JoinError> r = co_await capture(std::move(task));
  state->finish(std::move(r));
  // An abort that came in after the last await must not make the spawn epilogue throw.
  co_await asio::this_coro::reset_cancellation_state();
}

template <class R>
struct BlockingCall {
  std::mutex mu;
  std::optional<Result<R, JoinError>> result;
  WaitQueue waiters{mu};

  template <class F>
  void run(F& fn) noexcept {
    std::optional<Result<R, JoinError>> r;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        r.emplace();
      } else {
        r.emplace(fn());
      }
    } catch (...) {
      r.emplace(unexpected(JoinError::from_exception(std::current_exception())));
    }
    std::vector<WaitQueue::Ptr> wake;
    {
      std::lock_guard lk(mu);
      result = std::move(r);
      waiters.take_all(wake);
    }
    WaitQueue::resume_all(wake);
  }
};

}  // namespace detail

// Starts `task` on the runtime (building the runtime if needed) on a strand of its own.
template <class T>
JoinHandle<T> spawn(Task<T> task);

// The handle of a spawned task. Move-only; dropping it detaches the task, which runs on.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;

  // Waits for the task and takes its outcome (once). Cancelling the waiting task stops the wait
  // only; the joined task goes on.
  Task<Result<T, JoinError>> join() { return join_impl(state_); }
  // As join(), ending with wait_cancelled when `token` is cancelled first.
  Task<Result<T, JoinError>> join(CancellationToken token) {
    return join_until(state_, std::move(token));
  }

  // Asks the task to stop: it ends at its next await point and joins as cancelled. A task that
  // already finished keeps its outcome.
  void abort() const {
    if (state_) detail::TaskCore::abort(state_);
  }

  bool is_finished() const {
    std::lock_guard lk(state_->mu);
    return state_->done;
  }
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  template <class U>
  friend JoinHandle<U> spawn(Task<U> task);
  template <class U>
  friend Result<U, JoinError> block_on(Task<U> task, const BlockWatch& watch);
  template <class U>
  friend class JoinSet;

  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  static Task<Result<T, JoinError>> join_impl(std::shared_ptr<detail::TaskState<T>> s) {
    auto ready = [&s] { return s->done; };
    co_await s->joiners.wait(ready);
    std::lock_guard lk(s->mu);
    co_return s->take_locked();
  }

  static Task<Result<T, JoinError>> join_until(std::shared_ptr<detail::TaskState<T>> s,
                                               CancellationToken token) {
    auto r = co_await until_cancelled(std::move(token), join_impl(std::move(s)));
    if (!r) co_return unexpected(JoinError{JoinErrorKind::wait_cancelled, {}});
    co_return std::move(*r);
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::start_task(detail::run_task<T>(std::move(task), state), state);
  return JoinHandle<T>(std::move(state));
}

// Runs `task` on the runtime and blocks the calling thread until it ends. Refused, with
// JoinErrorKind::runtime_thread, on a worker thread, where waiting could starve the very threads
// the task needs. A blocking-pool thread may block (the pool grows), so callbacks running there,
// such as Python code, can make blocking calls. Throws RuntimeBuildError like spawn.
template <class T>
Result<T, JoinError> block_on(Task<T> task, const BlockWatch& watch) {
  if (current_thread_role() == ThreadRole::worker)
    return unexpected(JoinError{JoinErrorKind::runtime_thread, {}});
  JoinHandle<T> handle = spawn(std::move(task));
  detail::wait_done(handle.state_, watch);
  std::lock_guard lk(handle.state_->mu);
  return handle.state_->take_locked();
}

template <class T>
Result<T, JoinError> block_on(Task<T> task) {
  return block_on(std::move(task), BlockWatch{});
}

// block_on with the task run on the calling thread, on an event loop of its own, instead of on a
// worker: for a call that mostly waits for one reply from outside, the reply then wakes this
// thread alone. What the task spawns runs on the runtime. An interrupt cancels the task (terminal
// cancellation) and the wait goes on until it has unwound. Refused like block_on on a worker.
template <class T>
Result<T, JoinError> block_on_here(Task<T> task, const BlockWatch& watch) {
  if (current_thread_role() == ThreadRole::worker)
    return unexpected(JoinError{JoinErrorKind::runtime_thread, {}});
  std::optional<Result<T, JoinError>> out;
  detail::run_here(detail::run_into<T>(std::move(task), &out), watch);
  if (!out) return unexpected(JoinError{JoinErrorKind::cancelled, {}});
  return std::move(*out);
}

// block_on with the calling thread serving as a worker while it waits (Scheduler::enter_guest):
// it starts the task, runs what the task and its own turns of the event loop lead to, and takes
// the event loop over, so that an arrival the task waits for wakes this thread alone. For a wait
// that mostly awaits what a remote peer sends. Refused like block_on on a worker.
template <class T>
Result<T, JoinError> block_on_serving(Task<T> task, const BlockWatch& watch) {
  if (current_thread_role() == ThreadRole::worker)
    return unexpected(JoinError{JoinErrorKind::runtime_thread, {}});
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::serve_task(detail::run_task<T>(std::move(task), state), state, watch);
  std::lock_guard lk(state->mu);
  return state->take_locked();
}

// Runs the blocking callable `fn` on the blocking pool and resumes with its result; what `fn`
// throws becomes a JoinError. Cancelling the waiting task stops the wait at once; `fn` itself
// cannot be interrupted and runs to its end, its result discarded.
template <class F>
Task<Result<std::invoke_result_t<F&>, JoinError>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  auto queued = Runtime::get().blocking_pool().submit(
      [call, fn = std::move(fn)]() mutable { call->run(fn); });
  if (!queued) co_return unexpected(JoinError{JoinErrorKind::failed, std::move(queued).error()});
  auto ready = [&call] { return call->result.has_value(); };
  co_await call->waiters.wait(ready);
  std::lock_guard lk(call->mu);
  co_return std::move(*call->result);
}

}  // namespace ovrin::rt
