/*
 * Checks that the Unix conversions round towards the past and saturate at the int64 ends, and how
 * the duration helpers round.
 */
#include "platform/time/utc_time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ovrin::time {
namespace {

TEST(UnixTime, RoundsTowardsThePast) {
  // One nanosecond before the epoch floors to -1 in both seconds and milliseconds, where
  // truncation would give 0.
  UtcTime before = from_unix_nanos(-1);
  EXPECT_EQ(unix_seconds(before), -1);
  EXPECT_EQ(unix_millis(before), -1);
  UtcTime t = from_unix_millis(1'700'000'000'123);
  EXPECT_EQ(unix_seconds(t), 1'700'000'000);
  EXPECT_EQ(unix_millis(t), 1'700'000'000'123);
  EXPECT_EQ(unix_nanos(t), 1'700'000'000'123'000'000);
  EXPECT_EQ(from_unix_seconds(42), from_unix_millis(42'000));
}

TEST(UnixTime, ConversionsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // kMax seconds times 1e9 overflows, so the saturating multiply returns kMax nanoseconds.
  EXPECT_EQ(unix_nanos(from_unix_seconds(kMax)), kMax);
  EXPECT_EQ(unix_nanos(from_unix_millis(kMin)), kMin);
  EXPECT_EQ(from_millis(kMax).count(), kMax);
  EXPECT_EQ(from_secs_f64(1e300).count(), kMax);
  EXPECT_EQ(from_secs_f64(-1e300).count(), kMin);
}

TEST(Durations, MillisAndFloatSeconds) {
  EXPECT_EQ(to_millis(Nanos(1'999'999)), 1);
  // to_millis truncates towards zero, unlike unix_millis, so -1.999999 ms gives -1.
  EXPECT_EQ(to_millis(Nanos(-1'999'999)), -1);
  EXPECT_EQ(from_millis(1500), Millis(1500));
  EXPECT_EQ(from_seconds(3), Seconds(3));
  EXPECT_EQ(from_secs_f64(0.25), Millis(250));
  EXPECT_EQ(from_secs_f64(std::numeric_limits<double>::quiet_NaN()), Nanos(0));
  EXPECT_DOUBLE_EQ(to_secs_f64(Millis(1500)), 1.5);
}

}  // namespace
}  // namespace ovrin::time
