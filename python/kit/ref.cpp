#include "python/kit/ref.hpp"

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

}  // namespace

void release_ref(PyObject* obj) noexcept {
  if (!obj) return;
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
