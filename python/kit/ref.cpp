#include "python/kit/ref.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace ovrin::py {
namespace {

struct PendingReleases {
  std::mutex mu;
  std::vector<PyObject*> objects;
};

// Leaked: releases may be queued by threads that outlive static destruction.
PendingReleases& pending() {
  static auto* p = new PendingReleases;
  return *p;
}

// The main thread: the one that finalises the interpreter.
bool on_main_thread() noexcept { return syscall(SYS_gettid) == getpid(); }

}  // namespace

void release_ref(PyObject* obj) noexcept {
  if (!obj) return;
  // Once finalisation has begun, PyGILState_Check no longer tells lock holders apart (it answers
  // yes when its thread key is gone), so only the finalising thread may still release; a
  // runtime thread leaves the object to the process's end.
  if (_Py_IsFinalizing() != 0 || Py_IsInitialized() == 0) {
    if (on_main_thread()) Py_DECREF(obj);
    return;
  }
  if (PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  PendingReleases& p = pending();
  std::lock_guard lk(p.mu);
  p.objects.push_back(obj);
}

void drain_pending_releases() noexcept {
  PendingReleases& p = pending();
  std::vector<PyObject*> objects;
  {
    std::lock_guard lk(p.mu);
    if (p.objects.empty()) return;
    objects.swap(p.objects);
  }
  for (PyObject* o : objects) Py_DECREF(o);
}

}  // namespace ovrin::py
