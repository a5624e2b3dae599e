// Ref: an owned reference to a Python object. Dropping it with the interpreter lock held
// releases it at once; dropping it on a thread without the lock queues the release, and the
// next thread that enters the module applies it (a thread without the lock must not touch
// reference counts). The queue is process-wide and guarded by a mutex. Once the interpreter
// finalises, references dropped by other threads than the main one are left to the process's end.
#pragma once

#include <utility>

#include "python/kit/python.hpp"

namespace ovrin::py {

// Releases `obj` now if this thread holds the interpreter lock, else queues it.
void release_ref(PyObject* obj) noexcept;
// Applies every queued release. Needs the interpreter lock.
void drain_pending_releases() noexcept;

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  // Takes a new reference to a borrowed object. Needs the lock.
  static Ref borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return Ref(obj);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept {
    if (PyObject* o = std::exchange(obj_, nullptr)) release_ref(o);
  }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace ovrin::py
