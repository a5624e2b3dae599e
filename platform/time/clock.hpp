// The clock seam: code that needs the time takes a Clock, so tests can use a FakeClock whose
// time moves only when told. SystemClock and FakeClock are both safe to share across threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/time/utc_time.hpp"

namespace ovrin::time {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time; may jump when the system clock is set.
  virtual UtcTime now_utc() const = 0;
  // Monotonic time for measuring intervals and deadlines.
  virtual SteadyTime now_steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  UtcTime now_utc() const override;
  SteadyTime now_steady() const override;
  // One shared instance, for callers that hold clocks by shared_ptr.
  static std::shared_ptr<const Clock> shared();
};

// Time stands still until advance() or set_utc() is called.
class FakeClock final : public Clock {
 public:
  // 2023-11-14T22:13:20Z by default: a recent, round instant.
  explicit FakeClock(UtcTime start = from_unix_seconds(1'700'000'000));

  UtcTime now_utc() const override;
  SteadyTime now_steady() const override;

  // Moves both clocks forward (a negative duration is ignored by the steady clock).
  void advance(Duration d);
  // Sets the wall clock only, as a system clock adjustment would; steady time is unchanged.
  void set_utc(UtcTime t);

 private:
  std::atomic<std::int64_t> utc_ns_;
  std::atomic<std::int64_t> steady_ns_;
};

}  // namespace ovrin::time
