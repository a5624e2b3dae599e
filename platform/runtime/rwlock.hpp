// AsyncRwLock: many readers or one writer, for state held across co_await. Requests are served in
// FIFO order -- a reader arriving while a writer waits queues behind it -- so writers are not
// starved. Guards may be released on any thread. The lock must outlive its guards and waiters.
#pragma once

#include "platform/runtime/task.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace ovrin::rt {

class AsyncRwLock {
 public:
  class [[nodiscard]] ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : l_(std::exchange(other.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_;
  };

  class [[nodiscard]] WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : l_(std::exchange(other.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard> read() { return read_impl(this); }
  Task<WriteGuard> write() { return write_impl(this); }
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // Tasks waiting for the lock now.
  std::size_t waiting() const;

 private:
  using Queue = detail::WaitQueue;
  static constexpr int kReader = 0;  // waiter tags
  static constexpr int kWriter = 1;

  static Task<ReadGuard> read_impl(AsyncRwLock* self);
  static Task<WriteGuard> write_impl(AsyncRwLock* self);
  bool try_read_locked();
  bool try_write_locked();
  // With mu_ held: hands the lock to the waiters at the front that can have it now.
  void grant_locked(std::vector<Queue::Ptr>& out);
  void release(bool writer);

  mutable std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  Queue waiters_;
};

}  // namespace ovrin::rt
