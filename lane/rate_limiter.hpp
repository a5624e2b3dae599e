// A lane's token bucket: `capacity` permits, full when made, refilled continuously at
// max_operations per window. A refill moves `last_refill` on by exactly the whole tokens it
// added, so the fraction of a token carries over to the next call. The take is a lock-free
// compare-and-swap; the refill is serialised by a mutex never held across a suspension.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/time/utc_time.hpp"

namespace ovrin::lane {

struct LaneRateLimit {
  uint64_t max_operations = 0;
  time::Duration window{};
  bool operator==(const LaneRateLimit&) const = default;
};

class RateLimiter {
 public:
  RateLimiter(const LaneRateLimit& limit, time::SteadyTime now);

  // Takes one token when there is one.
  bool try_acquire(time::SteadyTime now);

  uint64_t capacity() const { return capacity_; }
  uint64_t tokens() const { return tokens_.load(); }
  double refill_rate() const { return refill_rate_; }

 private:
  void refill(time::SteadyTime now);

  const uint64_t capacity_;
  std::atomic<uint64_t> tokens_;
  const double refill_rate_;
  std::mutex mu_;
  time::SteadyTime last_refill_;  // guarded by mu_
};

}  // namespace ovrin::lane
