// Entering the module from the interpreter (every wrapper and the initialiser) and from the
// runtime (calls into Python callables). Keeps the per-thread count of how deeply the thread is
// inside the module's own lock guards, which the blocking bridge saves and restores.
// Per-thread state only; the lock rules are those of the interpreter.
#pragma once

#include <optional>
#include <string>

#include "python/kit/errors.hpp"
#include "python/kit/ref.hpp"

namespace ovrin::py {

// How many module entries and lock guards the calling thread is inside.
int& lock_depth() noexcept;

// For the duration of one wrapper call: counts the entry and applies queued releases.
class Entry {
 public:
  Entry() noexcept {
    ++lock_depth();
    drain_pending_releases();
  }
  ~Entry() { --lock_depth(); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
};

// Runs `body` inside an Entry; a C++ exception becomes the fault exception (or MemoryError) and
// the failure value `fail` is returned.
template <class R, class F>
R guarded(R fail, F&& body) noexcept {
  Entry entry;
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return fail;
  }
}

// Takes the interpreter lock on a thread of the runtime, for a call into Python. Refuses (empty
// optional, with the reason) when the interpreter is finalising or when the calling thread is not
// a blocking-pool thread: a runtime worker must never wait for the lock.
class CallbackLock {
 public:
  static std::optional<CallbackLock> acquire(std::string& why_not);
  CallbackLock(CallbackLock&& o) noexcept : state_(o.state_), held_(std::exchange(o.held_, false)) {}
  CallbackLock(const CallbackLock&) = delete;
  CallbackLock& operator=(const CallbackLock&) = delete;
  CallbackLock& operator=(CallbackLock&&) = delete;
  ~CallbackLock();

 private:
  CallbackLock();
  PyGILState_STATE state_;
  bool held_ = true;
};

}  // namespace ovrin::py
