#include "lane/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovrin::lane {

namespace {

// A whole count from a float: negative or NaN gives 0, beyond u64 gives its largest value.
uint64_t saturating_count(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

RateLimiter::RateLimiter(const LaneRateLimit& limit, time::SteadyTime now)
    : capacity_(limit.max_operations),
      tokens_(limit.max_operations),
      refill_rate_(static_cast<double>(limit.max_operations) / time::to_secs_f64(limit.window)),
      last_refill_(now) {}

void RateLimiter::refill(time::SteadyTime now) {
  std::lock_guard lock(mu_);
  if (now <= last_refill_) return;
  const double elapsed = time::to_secs_f64(now - last_refill_);
  const uint64_t add = saturating_count(elapsed * refill_rate_);
  if (add == 0) return;
  uint64_t current = tokens_.load();
  uint64_t next;
  do {
    next = add >= capacity_ - std::min(current, capacity_) ? capacity_ : current + add;
  } while (!tokens_.compare_exchange_weak(current, next));
  if (!std::isfinite(refill_rate_)) {
    last_refill_ = now;
    return;
  }
  // On by the time the whole tokens took, so the fraction of the next one is kept.
  const time::SteadyTime advanced =
      last_refill_ + time::from_secs_f64(static_cast<double>(add) / refill_rate_);
  last_refill_ = advanced < now ? advanced : now;
}

bool RateLimiter::try_acquire(time::SteadyTime now) {
  refill(now);
  uint64_t current = tokens_.load();
  while (current != 0) {
    if (tokens_.compare_exchange_weak(current, current - 1)) return true;
  }
  return false;
}

}  // namespace ovrin::lane
