// The per-object borrow flag: free, shared by n readers, or held exclusively. A conflicting
// borrow is never waited for; it fails at once with RuntimeError ("Already mutably borrowed"
// when shared access is refused, "Already borrowed" when exclusive access is refused).
// Atomic: readers and the exclusive holder may be on different threads while the lock is free.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "python/kit/python.hpp"

namespace ovrin::py {

enum class Access { shared, exclusive };

class BorrowFlag {
 public:
  static constexpr int64_t kExclusive = -1;

  bool try_shared() noexcept {
    int64_t cur = state_.load(std::memory_order_relaxed);
    do {
      if (cur == kExclusive) return false;
    } while (!state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire));
    return true;
  }
  bool try_exclusive() noexcept {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire);
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<int64_t> state_{0};
};

// A held borrow; empty (false) when it was refused, with RuntimeError set.
class Borrow {
 public:
  static Borrow take(BorrowFlag& flag, Access access) noexcept;
  Borrow(Borrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), access_(o.access_) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow();
  explicit operator bool() const noexcept { return flag_ != nullptr; }

 private:
  Borrow(BorrowFlag* flag, Access access) : flag_(flag), access_(access) {}
  BorrowFlag* flag_;
  Access access_;
};

}  // namespace ovrin::py
