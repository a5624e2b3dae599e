#include "python/kit/bridge.hpp"

#include "platform/runtime/thread.hpp"
#include "python/kit/entry.hpp"

namespace ovrin::py::detail {

WaitEnd wait_released(BridgeWait& wait, const std::function<void()>& start,
                      const std::function<void()>& abort) {
  if (rt::is_runtime_thread()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "a blocking ovrin_code call cannot run on a thread of the runtime (for example "
                    "inside a callback from the core); call it from an ordinary Python thread");
    return WaitEnd::refused;
  }
  // Only the main thread runs signal handlers, so only it needs to wake up for them.
  const bool check_signals = _PyOS_IsMainThread() != 0;
  const int saved_depth = lock_depth();
  lock_depth() = 0;
  PyThreadState* ts = PyEval_SaveThread();

  std::string build_failure;
  bool started = false;
  try {
    start();
    started = true;
  } catch (const std::exception& e) {
    build_failure = e.what();
  }

  bool interrupted = false;
  if (started) {
    std::unique_lock lk(wait.mu);
    while (!wait.done) {
      if (!check_signals) {
        wait.cv.wait(lk, [&] { return wait.done; });
        break;
      }
      if (wait.cv.wait_for(lk, kSignalCheckInterval, [&] { return wait.done; })) break;
      lk.unlock();
      PyEval_RestoreThread(ts);
      const bool raised = PyErr_CheckSignals() < 0;
      ts = PyEval_SaveThread();
      lk.lock();
      if (raised) {
        interrupted = true;
        lk.unlock();
        abort();
        lk.lock();
        // The operation finishes its clean-up before the exception is raised.
        wait.cv.wait(lk, [&] { return wait.done; });
      }
    }
  }

  PyEval_RestoreThread(ts);
  lock_depth() = saved_depth;
  drain_pending_releases();
  if (!started) {
    set_fault(build_failure);
    return WaitEnd::refused;
  }
  return interrupted ? WaitEnd::interrupted : WaitEnd::completed;
}

}  // namespace ovrin::py::detail
