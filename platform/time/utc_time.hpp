// Points in time and durations: UTC time points with nanosecond precision, conversions to and
// from Unix seconds and milliseconds, and duration helpers. Plain values; thread-safe.
// A UtcTime spans about 1677-09-21 to 2262-04-11 (signed 64-bit nanoseconds since 1970).
#pragma once

#include <chrono>
#include <cstdint>

namespace ovrin::time {

using Duration = std::chrono::nanoseconds;
using Nanos = std::chrono::nanoseconds;
using Micros = std::chrono::microseconds;
using Millis = std::chrono::milliseconds;
using Seconds = std::chrono::seconds;

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

// A UTC date-time beyond UtcTime's range, as far as RFC 3339 text with a signed year of up to
// nine digits reaches (rfc3339.hpp): whole seconds since the Unix epoch, rounded towards the
// past, and the nanosecond within that second. For records that keep whatever date-time a
// file holds. Ordered chronologically; a plain value.
struct WideUtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999'999'999

  constexpr WideUtcTime() = default;
  constexpr WideUtcTime(std::int64_t s, std::uint32_t n) : seconds(s), nanos(n) {}
  WideUtcTime(UtcTime t);  // NOLINT: implicit by design, every UtcTime is one

  auto operator<=>(const WideUtcTime&) const = default;
};

// Nanoseconds from `from` to `to`, exact.
__int128 nanos_between(WideUtcTime from, WideUtcTime to);
// `t` moved by whole seconds (which cannot leave the type for any date-time of text).
WideUtcTime plus_seconds(WideUtcTime t, std::int64_t seconds);

// Whole seconds / milliseconds since the Unix epoch, rounded towards the past (so a time
// just before 1970 gives -1, not 0).
std::int64_t unix_seconds(UtcTime t);
std::int64_t unix_millis(UtcTime t);
std::int64_t unix_nanos(UtcTime t);

// The inverse conversions saturate at the ends of the UtcTime range instead of overflowing.
UtcTime from_unix_seconds(std::int64_t secs);
UtcTime from_unix_millis(std::int64_t millis);
UtcTime from_unix_nanos(std::int64_t nanos);

// Whole milliseconds of a duration, rounded towards zero.
std::int64_t to_millis(Duration d);
// Saturating at the Duration range.
Duration from_millis(std::int64_t millis);
Duration from_seconds(std::int64_t secs);
Duration from_secs_f64(double secs);  // NaN gives zero; saturating
double to_secs_f64(Duration d);

}  // namespace ovrin::time
