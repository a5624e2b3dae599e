// A core object behind an async mutex of its own, shared (through a shared_ptr) by the Python
// object that owns it and by every call in progress on it. Waiters on the mutex are served
// first come, first served; the object is touched only while it is held.
#pragma once

#include <utility>

#include "platform/runtime/mutex.hpp"

namespace ovrin::py {

template <class T>
struct Locked {
  template <class... A>
  explicit Locked(A&&... args) : object(std::forward<A>(args)...) {}
  rt::AsyncMutex mutex;
  T object;
};

}  // namespace ovrin::py
