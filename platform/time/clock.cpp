#include "platform/time/clock.hpp"

namespace ovrin::time {

UtcTime SystemClock::now_utc() const {
  return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now());
}

SteadyTime SystemClock::now_steady() const { return std::chrono::steady_clock::now(); }

std::shared_ptr<const Clock> SystemClock::shared() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// Steady time starts at one hour past the steady epoch so that subtracting small durations
// from now_steady() in tests never goes below the epoch.
FakeClock::FakeClock(UtcTime start)
    : utc_ns_(unix_nanos(start)),
      steady_ns_(std::chrono::nanoseconds(std::chrono::hours(1)).count()) {}

UtcTime FakeClock::now_utc() const { return from_unix_nanos(utc_ns_.load()); }

SteadyTime FakeClock::now_steady() const {
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(Nanos(steady_ns_.load())));
}

void FakeClock::advance(Duration d) {
  utc_ns_.fetch_add(d.count());
  if (d.count() > 0) steady_ns_.fetch_add(d.count());
}

void FakeClock::set_utc(UtcTime t) { utc_ns_.store(unix_nanos(t)); }

}  // namespace ovrin::time
