/*
 * Tests FakeClock's manual time and the shared SystemClock. The fake checks show that wall and
 * steady time can come apart: set_utc and a negative advance move only wall time. Steady readings
 * are compared as differences from a first reading, not as absolute values.
 */
#include "platform/time/clock.hpp"

#include <gtest/gtest.h>

namespace ovrin::time {
namespace {

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock(from_unix_seconds(1000));
  SteadyTime s0 = clock.now_steady();
  EXPECT_EQ(clock.now_utc(), from_unix_seconds(1000));
  EXPECT_EQ(clock.now_steady(), s0);

  clock.advance(Millis(1500));
  EXPECT_EQ(clock.now_utc(), from_unix_millis(1'001'500));
  EXPECT_EQ(clock.now_steady() - s0, Millis(1500));

  // A wall-clock adjustment leaves the steady clock alone.
  clock.set_utc(from_unix_seconds(5));
  EXPECT_EQ(clock.now_utc(), from_unix_seconds(5));
  EXPECT_EQ(clock.now_steady() - s0, Millis(1500));

  // Wall time goes from 5 to 3 seconds, while steady time stays 1500 ms past s0.
  clock.advance(Seconds(-2));
  EXPECT_EQ(clock.now_utc(), from_unix_seconds(3));
  EXPECT_EQ(clock.now_steady() - s0, Millis(1500));
}

TEST(FakeClock, UsableThroughTheInterface) {
  auto fake = std::make_shared<FakeClock>();
  // The same fake object is read through the interface, so advancing it is seen by code that holds
  // only a Clock.
  std::shared_ptr<const Clock> clock = fake;
  UtcTime t0 = clock->now_utc();
  fake->advance(Seconds(60));
  EXPECT_EQ(clock->now_utc() - t0, Seconds(60));
}

TEST(SystemClock, ReportsTheCurrentTime) {
  auto clock = SystemClock::shared();
  // After 2023-01-01 and monotonic between two reads.
  EXPECT_GT(unix_seconds(clock->now_utc()), 1'672'531'200);
  SteadyTime a = clock->now_steady();
  EXPECT_LE(a, clock->now_steady());
}

}  // namespace
}  // namespace ovrin::time
