/*
 * Converts between UtcTime, raw Unix counts and Duration, saturating wherever an integer product
 * or a double could leave int64, and does the split-second arithmetic of WideUtcTime.
 */
#include "platform/time/utc_time.hpp"

#include <cmath>
#include <limits>

namespace ovrin::time {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Returns the product, or on overflow the int64 end on the side of v's sign. Every caller passes a
// positive factor, so v's sign is the product's sign.
std::int64_t saturating_mul(std::int64_t v, std::int64_t factor) {
  std::int64_t out;
  if (__builtin_mul_overflow(v, factor, &out)) return (v < 0) ? kMin : kMax;
  return out;
}

}  // namespace

std::int64_t unix_seconds(UtcTime t) {
  return std::chrono::floor<Seconds>(t).time_since_epoch().count();
}

std::int64_t unix_millis(UtcTime t) {
  return std::chrono::floor<Millis>(t).time_since_epoch().count();
}

std::int64_t unix_nanos(UtcTime t) { return t.time_since_epoch().count(); }

UtcTime from_unix_seconds(std::int64_t secs) { return UtcTime(from_seconds(secs)); }
UtcTime from_unix_millis(std::int64_t millis) { return UtcTime(from_millis(millis)); }
UtcTime from_unix_nanos(std::int64_t nanos) { return UtcTime(Nanos(nanos)); }

std::int64_t to_millis(Duration d) { return std::chrono::duration_cast<Millis>(d).count(); }

Duration from_millis(std::int64_t millis) { return Nanos(saturating_mul(millis, 1'000'000)); }
Duration from_seconds(std::int64_t secs) { return Nanos(saturating_mul(secs, 1'000'000'000)); }

Duration from_secs_f64(double secs) {
  if (std::isnan(secs)) return Nanos(0);
  double ns = secs * 1e9;
  // The bounds are int64's limits as doubles, and a value at or past them saturates because the
  // cast could not hold it. Inside them the cast truncates towards zero, so 1.5e-9 s gives 1 ns.
  if (ns >= 9.2233720368547758e18) return Nanos(kMax);
  if (ns <= -9.2233720368547758e18) return Nanos(kMin);
  return Nanos(static_cast<std::int64_t>(ns));
}

double to_secs_f64(Duration d) { return static_cast<double>(d.count()) / 1e9; }

WideUtcTime::WideUtcTime(UtcTime t) {
  const std::int64_t ns = t.time_since_epoch().count();
  const std::int64_t rest = ns % 1'000'000'000;
  // C++ division truncates towards zero, so a negative count borrows one second: -1 ns gives rest
  // -1, seconds -1 and nanos 999'999'999.
  seconds = ns / 1'000'000'000 - (rest < 0 ? 1 : 0);
  nanos = static_cast<std::uint32_t>(rest < 0 ? rest + 1'000'000'000 : rest);
}

__int128 nanos_between(WideUtcTime from, WideUtcTime to) {
  // The values are widened to __int128 before multiplying, because a nine-digit year holds about
  // 3e16 seconds, and times 1e9 that exceeds int64.
  return (static_cast<__int128>(to.seconds) - from.seconds) * 1'000'000'000 +
         (static_cast<__int128>(to.nanos) - from.nanos);
}

WideUtcTime plus_seconds(WideUtcTime t, std::int64_t seconds) {
  // Only the seconds change, so nanos keeps its 0 to 999'999'999 range.
  return {t.seconds + seconds, t.nanos};
}

}  // namespace ovrin::time
