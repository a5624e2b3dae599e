// The blocking bridge: runs one core operation on the process runtime from a Python thread with
// the interpreter lock released, and hands its result back with the lock held again. While it
// waits it wakes every 100 ms to let the interpreter check for signals; a KeyboardInterrupt (or
// any exception a signal handler raises) cancels the operation, waits for its clean-up and is
// raised. The wait itself is the runtime's block_on. Refuses to run on any thread of the runtime,
// the blocking pool included: a callback from the core is often what the awaited operation is
// waiting for. The one exception is a blocking-pool thread inside a BlockingCallsAllowed scope.
// Call with the interpreter lock held; any number of threads may be inside at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/runtime/mutex.hpp"
#include "platform/runtime/spawn.hpp"
#include "python/kit/errors.hpp"

namespace ovrin::py {

inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Refuses (RuntimeError, true) on a thread of the runtime, where no call may wait.
bool refuse_on_runtime_thread();

// While it lives, Python code on the calling blocking-pool thread may make blocking calls: for a
// lane callable, which nothing in the core waits on but its own command's caller. Hook and
// command handlers run without one, since the operation that called them waits for them.
class BlockingCallsAllowed {
 public:
  BlockingCallsAllowed();
  ~BlockingCallsAllowed();
  BlockingCallsAllowed(const BlockingCallsAllowed&) = delete;
  BlockingCallsAllowed& operator=(const BlockingCallsAllowed&) = delete;

 private:
  bool saved_;
};

// Takes `mutex` for a short synchronous step of the calling thread: at once when it is free,
// else waiting with the interpreter lock released, since its holder may need the lock to finish.
// Refused on a thread of the runtime. Empty with the Python error set when refused or
// interrupted.
std::optional<rt::AsyncMutex::Guard> lock_released(rt::AsyncMutex& mutex);

namespace detail {

// The waiting thread's side of a bridged call. Refuses on a thread of the runtime; else releases
// the lock and builds the runtime (which may fail). The lock is taken back by restore() or at
// the latest by the destructor.
class ReleasedLock {
 public:
  ReleasedLock();
  ~ReleasedLock() { restore(); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // False (with the lock held and the Python error set) when the call may not wait.
  bool ok() const { return ok_; }
  // The signal checks of the wait, calling `on_interrupt` before the task is aborted; none off
  // the main thread, which never runs signal handlers.
  rt::BlockWatch watch(std::function<void()> on_interrupt);
  bool interrupted() const { return interrupted_; }
  void restore();

 private:
  PyThreadState* ts_ = nullptr;
  int saved_depth_ = 0;
  bool main_thread_ = false;
  bool ok_ = false;
  bool interrupted_ = false;
};

// Sets the fault for a task that ended without a value.
void report_unfinished(const rt::JoinError& e);

}  // namespace detail

// The result of a bridged call: the operation's value, or nothing with a Python exception set.
// `late` is the value an interrupted operation still produced before it stopped, for callers
// that must not lose it (an event already taken from a channel).
template <class T>
struct Blocked {
  std::optional<T> value;
  std::optional<T> late;
};

namespace detail {

// The body of run_blocking_ex and run_blocking_here_ex: `block(task, watch)` is the wait.
template <class T, class Block>
Blocked<T> run_blocking_with(rt::Task<T> task, std::optional<rt::CancellationToken> cancel,
                             Block block) {
  Blocked<T> out;
  ReleasedLock released;
  if (!released.ok()) return out;
  auto on_interrupt = [&cancel] {
    if (cancel) cancel->cancel();
  };
  Result<T, rt::JoinError> r = block(std::move(task), released.watch(on_interrupt));
  released.restore();
  if (released.interrupted()) {
    if (r) out.late = std::move(*r);
  } else if (r) {
    out.value = std::move(*r);
  } else {
    report_unfinished(r.error());
  }
  return out;
}

}  // namespace detail

// Runs `task` to completion with the lock released. On an interrupt the task is aborted and
// `cancel` (when given) is cancelled, so operations that watch a token stop too.
template <class T>
Blocked<T> run_blocking_ex(rt::Task<T> task, std::optional<rt::CancellationToken> cancel = {}) {
  return detail::run_blocking_with(std::move(task), std::move(cancel),
                                   [](rt::Task<T> t, const rt::BlockWatch& w) {
                                     return rt::block_on(std::move(t), w);
                                   });
}

// run_blocking_ex with the task run on the calling thread instead of a worker
// (rt::block_on_here): for a wait on something a worker hands over, which then wakes this thread
// alone rather than a worker and then this thread.
template <class T>
Blocked<T> run_blocking_here_ex(rt::Task<T> task) {
  return detail::run_blocking_with(std::move(task), std::nullopt,
                                   [](rt::Task<T> t, const rt::BlockWatch& w) {
                                     return rt::block_on_here(std::move(t), w);
                                   });
}

// run_blocking_ex with the calling thread serving as a runtime worker while it waits
// (rt::block_on_serving): for a wait on what a remote peer sends, whose arrival then wakes this
// thread alone, which runs the work it leads to itself. Interrupts and refusals as
// run_blocking's.
template <class T>
Blocked<T> run_blocking_serving_ex(rt::Task<T> task) {
  return detail::run_blocking_with(std::move(task), std::nullopt,
                                   [](rt::Task<T> t, const rt::BlockWatch& w) {
                                     return rt::block_on_serving(std::move(t), w);
                                   });
}

template <class T>
std::optional<T> run_blocking(rt::Task<T> task, std::optional<rt::CancellationToken> cancel = {}) {
  return run_blocking_ex(std::move(task), std::move(cancel)).value;
}

// run_blocking with the task run on the calling thread instead of a worker (rt::block_on_here).
// Interrupts and refusals as run_blocking's.
template <class T>
std::optional<T> run_blocking_here(rt::Task<T> task) {
  return run_blocking_here_ex(std::move(task)).value;
}

}  // namespace ovrin::py
