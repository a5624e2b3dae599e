/*
 * Holds the guards around blocking calls: the thread-local permission that BlockingCallsAllowed
 * grants for its scope, the refusal on runtime threads, a mutex take that waits only when the
 * mutex is busy, and ReleasedLock, which drops the interpreter lock, builds the runtime and checks
 * for signals during the wait. report_unfinished turns a join error into the fault message.
 */
#include "python/kit/bridge.hpp"

#include <utility>

#include "platform/runtime/thread.hpp"
#include "python/kit/entry.hpp"

namespace ovrin::py {

namespace {
thread_local bool t_blocking_allowed = false;
}  // namespace

// Saves the previous value and puts it back on exit, so nested scopes unwind correctly.
BlockingCallsAllowed::BlockingCallsAllowed() : saved_(std::exchange(t_blocking_allowed, true)) {}
BlockingCallsAllowed::~BlockingCallsAllowed() { t_blocking_allowed = saved_; }

bool refuse_on_runtime_thread() {
  if (!rt::is_runtime_thread()) return false;
  // The permission admits only a blocking-pool thread; a worker thread is refused even inside a
  // scope.
  if (t_blocking_allowed && rt::current_thread_role() == rt::ThreadRole::blocking) return false;
  PyErr_SetString(PyExc_RuntimeError,
                  "a blocking ovrin_code call cannot run on a thread of the runtime (for example "
                  "inside a callback from the core); call it from an ordinary Python thread");
  return true;
}

namespace {
rt::Task<rt::AsyncMutex::Guard> lock_of(rt::AsyncMutex* mutex) { co_return co_await mutex->lock(); }
}  // namespace

std::optional<rt::AsyncMutex::Guard> lock_released(rt::AsyncMutex& mutex) {
  if (refuse_on_runtime_thread()) return std::nullopt;
  // A free mutex is taken at once, with the interpreter lock kept; otherwise run_blocking waits
  // and may come back empty after a refusal or an interrupt.
  if (std::optional<rt::AsyncMutex::Guard> g = mutex.try_lock()) return g;
  return run_blocking(lock_of(&mutex));
}

}  // namespace ovrin::py

namespace ovrin::py::detail {

ReleasedLock::ReleasedLock() {
  if (refuse_on_runtime_thread()) return;
  // Asked while the lock is held: only the main thread runs signal handlers.
  main_thread_ = _PyOS_IsMainThread() != 0;
  // The thread's lock_depth() is zero for the wait and is put back by restore().
  saved_depth_ = lock_depth();
  lock_depth() = 0;
  ts_ = PyEval_SaveThread();
  // Building the runtime starts its threads: done here, with the lock released.
  std::string build_failure;
  // Runtime::get may throw; its message is set as the fault only after restore(), since setting a
  // Python error needs the lock.
  try {
    (void)rt::Runtime::get();
    ok_ = true;
  } catch (const std::exception& e) {
    build_failure = e.what();
  }
  if (!ok_) {
    restore();
    set_fault(build_failure);
  }
}

rt::BlockWatch ReleasedLock::watch(std::function<void()> on_interrupt) {
  rt::BlockWatch w{kSignalCheckInterval, {}};
  if (!main_thread_) return w;
  // Each check takes the lock back just long enough to run PyErr_CheckSignals, then releases it
  // again.
  w.interrupted = [this, on_interrupt = std::move(on_interrupt)] {
    PyEval_RestoreThread(ts_);
    interrupted_ = PyErr_CheckSignals() < 0;
    ts_ = PyEval_SaveThread();
    // The exception stays set; it is raised once the operation has finished its clean-up.
    if (interrupted_) on_interrupt();
    return interrupted_;
  };
  return w;
}

void ReleasedLock::restore() {
  // A null ts_ means the lock is already held, so a second call, such as the destructor's after an
  // explicit restore(), does nothing.
  if (!ts_) return;
  PyEval_RestoreThread(std::exchange(ts_, nullptr));
  lock_depth() = saved_depth_;
  drain_pending_releases();
}

void report_unfinished(const rt::JoinError& e) {
  std::string why;
  // Both cancellation kinds read "cancelled"; failed gives its detail, and runtime_thread the
  // error's own message.
  switch (e.kind) {
    case rt::JoinErrorKind::cancelled:
    case rt::JoinErrorKind::wait_cancelled:
      why = "cancelled";
      break;
    case rt::JoinErrorKind::failed:
      why = e.detail;
      break;
    case rt::JoinErrorKind::runtime_thread:
      why = e.message();
      break;
  }
  set_fault("the core operation ended without a result: " + why);
}

}  // namespace ovrin::py::detail
