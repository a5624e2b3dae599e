// AsyncMutex: a mutex for state held across co_await. lock() parks the task, never a thread;
// waiters get the lock in FIFO order (unlock hands it straight to the first one). The guard may
// be released on any thread. The mutex must outlive its guards and waiters.
#pragma once

#include "platform/runtime/task.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace ovrin::rt {

class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() { return lock_impl(this); }
  std::optional<Guard> try_lock();
  // Tasks waiting for the lock now.
  std::size_t waiting() const;

 private:
  static Task<Guard> lock_impl(AsyncMutex* self);
  void unlock();

  mutable std::mutex mu_;
  bool locked_ = false;
  detail::WaitQueue waiters_{mu_};
};

}  // namespace ovrin::rt
