/*
 * Keeps the per-thread lock depth and builds CallbackLock. acquire checks the thread role and the
 * interpreter state before the private constructor takes the lock, counts the entry and applies
 * queued releases.
 */
#include "python/kit/entry.hpp"

#include "platform/runtime/thread.hpp"

namespace ovrin::py {

int& lock_depth() noexcept {
  thread_local int depth = 0;
  return depth;
}

CallbackLock::CallbackLock() : state_(PyGILState_Ensure()) {
  ++lock_depth();
  drain_pending_releases();
}

CallbackLock::~CallbackLock() {
  // A moved-from lock has held_ false, so it neither uncounts nor releases.
  if (!held_) return;
  --lock_depth();
  PyGILState_Release(state_);
}

std::optional<CallbackLock> CallbackLock::acquire(std::string& why_not) {
  if (rt::current_thread_role() == rt::ThreadRole::worker) {
    why_not = "Python code cannot be called from a runtime worker thread";
    return std::nullopt;
  }
  // Taking the lock while the interpreter finalises would hang or end the thread.
  if (Py_IsInitialized() == 0 || _Py_IsFinalizing()) {
    why_not = "the Python interpreter is shutting down";
    return std::nullopt;
  }
  return CallbackLock();
}

}  // namespace ovrin::py
