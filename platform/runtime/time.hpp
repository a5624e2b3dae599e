// Timers for tasks: sleep, sleep_until, timeout (a race of the operation against a timer, never
// polling) and Interval (a ticker). Waits without a token end with operation_aborted when their
// task is cancelled; waits with one end with Cancelled. Interval objects are used by one task.
#pragma once

#include "platform/runtime/cancel.hpp"

namespace ovrin::rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// `ms` milliseconds, or the longest Duration when they do not fit: as a sleep or a time limit
// that lasts for ever, since deadlines saturate at the clock's end.
Duration saturating_millis(uint64_t ms);

Task<void> sleep(Duration d);
Task<void> sleep_until(TimePoint deadline);
Task<Result<void, Cancelled>> sleep(Duration d, CancellationToken token);
Task<Result<void, Cancelled>> sleep_until(TimePoint deadline, CancellationToken token);

namespace detail {
// True once `d` has passed; false, without throwing, when cut short first.
Task<bool> elapsed_after(Duration d);
}  // namespace detail

// Runs `task` for at most `d`. When the timer wins, the task is cancelled and awaited to its end
// before Elapsed is returned; a value the task produced by then is returned instead.
template <class T>
Task<Result<T, Elapsed>> timeout(Duration d, Task<T> task) {
  auto r = co_await detail::first_or(std::move(task), detail::elapsed_after(d));
  if (!r) co_return unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, Elapsed>{};
  } else {
    co_return std::move(*r);
  }
}

// What a ticker does with the ticks that fell due while its consumer was busy.
enum class MissedTicks : uint8_t {
  Burst,  // each is delivered at once, one after another, until the schedule has caught up
  Skip,   // the late tick fires at once and the whole periods missed are dropped
};

// Ticks at a fixed period: the first tick() completes at once, each later one at the previous
// deadline plus the period; a late tick fires at once, and the rule for missed ticks says
// what follows it. Either way the schedule keeps its phase. Each tick completes with the
// deadline it was due at.
class Interval {
 public:
  Interval(Duration period, MissedTicks missed);

  Task<TimePoint> tick();
  Task<Result<TimePoint, Cancelled>> tick(CancellationToken token);
  Duration period() const noexcept { return period_; }

 private:
  TimePoint next_deadline();
  Duration period_;
  MissedTicks missed_;
  std::optional<TimePoint> next_;
};

}  // namespace ovrin::rt
