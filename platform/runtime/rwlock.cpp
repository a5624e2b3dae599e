/*
 * Implements the async reader-writer lock. The try paths take it at once only when no task is
 * queued, and the awaiting paths queue tagged waiters in a WaitQueue. Every release, and the
 * queue's callback, runs grant_locked to admit waiters from the front in order. Guards hold a
 * pointer to the lock and call release on unlock.
 */
#include "platform/runtime/rwlock.hpp"

namespace ovrin::rt {

// The old hold is released before the other's is taken over, so it is not leaked.
AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    l_ = std::exchange(other.l_, nullptr);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (l_) std::exchange(l_, nullptr)->release(false);
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    l_ = std::exchange(other.l_, nullptr);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (l_) std::exchange(l_, nullptr)->release(true);
}

// A cancelled waiter at the front may have been holding back the ones behind it.
AsyncRwLock::AsyncRwLock()
    : waiters_(mu_, [this](std::vector<Queue::Ptr>& out) { grant_locked(out); }) {}

bool AsyncRwLock::try_read_locked() {
  // Refusing while anyone waits keeps FIFO order: a new reader cannot pass a queued writer.
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

bool AsyncRwLock::try_write_locked() {
  if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
  writer_ = true;
  return true;
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lk(mu_);
  if (!try_read_locked()) return std::nullopt;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lk(mu_);
  if (!try_write_locked()) return std::nullopt;
  return WriteGuard(this);
}

std::size_t AsyncRwLock::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

// Tries the fast path first. Otherwise it waits tagged as a reader, and the predicate takes the
// lock itself when it succeeds.
Task<AsyncRwLock::ReadGuard> AsyncRwLock::read_impl(AsyncRwLock* self) {
  if (auto g = self->try_read()) co_return std::move(*g);
  auto ready = [self] { return self->try_read_locked(); };
  co_await self->waiters_.wait(ready, kReader);
  co_return ReadGuard(self);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write_impl(AsyncRwLock* self) {
  if (auto g = self->try_write()) co_return std::move(*g);
  auto ready = [self] { return self->try_write_locked(); };
  co_await self->waiters_.wait(ready, kWriter);
  co_return WriteGuard(self);
}

// For example, with readers_ at 0 and a queue of R, R, W, R, both front readers are admitted
// (readers_ becomes 2) and the loop stops at W. When both release, W gets the lock and returns,
// and the last R still waits.
void AsyncRwLock::grant_locked(std::vector<Queue::Ptr>& out) {
  while (!waiters_.empty()) {
    const bool wants_write = waiters_.front()->tag == kWriter;
    if (wants_write) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
      out.push_back(waiters_.pop_front());
      return;
    }
    if (writer_) return;
    ++readers_;
    out.push_back(waiters_.pop_front());
  }
}

void AsyncRwLock::release(bool writer) {
  std::vector<Queue::Ptr> wake;
  {
    std::lock_guard lk(mu_);
    if (writer) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant_locked(wake);
  }
  Queue::resume_all(wake);
}

}  // namespace ovrin::rt
