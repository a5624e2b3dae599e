/*
 * Gives out the lock either at once, when it is free and nobody waits, or by parking the task in
 * the wait queue. On unlock, ownership goes straight to the first waiter, or the flag is cleared
 * when nobody waits. The guard nulls its pointer as it releases, so a moved-from or already
 * unlocked guard releases nothing.
 */
#include "platform/runtime/mutex.hpp"

namespace ovrin::rt {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    m_ = std::exchange(other.m_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (m_) std::exchange(m_, nullptr)->unlock();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  // Refusing while tasks wait keeps arrival order: a newcomer cannot take the lock ahead of them.
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

Task<AsyncMutex::Guard> AsyncMutex::lock_impl(AsyncMutex* self) {
  if (auto g = self->try_lock()) co_return std::move(*g);
  auto ready = [self] {
    if (self->locked_ || !self->waiters_.empty()) return false;
    self->locked_ = true;
    return true;
  };
  // Resuming without an exception means we own the lock: either ready() took it or unlock()
  // handed it over.
  co_await self->waiters_.wait(ready);
  co_return Guard(self);
}

void AsyncMutex::unlock() {
  detail::WaitQueue::Ptr next;
  {
    std::lock_guard lk(mu_);
    next = waiters_.pop_front();
    // locked_ stays true when a waiter is popped, so try_lock cannot take the lock before the
    // woken task runs.
    if (!next) locked_ = false;
  }
  detail::WaitQueue::resume(std::move(next));
}

}  // namespace ovrin::rt
