// OnceSlot<T>: a process-wide slot that is filled at most once and never emptied. The first
// caller builds the value while later callers wait; if building throws, the slot stays empty and
// the next call builds again. Constant-initialised, so it is safe to use from any static context.
#pragma once

#include <atomic>
#include <mutex>

namespace ovrin::rt::detail {

template <class T>
class OnceSlot {
 public:
  constexpr OnceSlot() = default;
  OnceSlot(const OnceSlot&) = delete;
  OnceSlot& operator=(const OnceSlot&) = delete;

  // `build` returns a T* that the slot keeps for the life of the process.
  template <class Build>
  T& get(Build&& build) {
    if (T* v = value_.load(std::memory_order_acquire)) return *v;
    std::lock_guard lk(mu_);
    if (T* v = value_.load(std::memory_order_relaxed)) return *v;
    T* v = build();
    value_.store(v, std::memory_order_release);
    return *v;
  }

  T* peek() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> value_{nullptr};
  std::mutex mu_;
};

}  // namespace ovrin::rt::detail
