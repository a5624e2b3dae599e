// The library's values: error texts, retry delays, boost stages, metrics, the rate limiter and
// the dead-letter queue.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "lane/boost.hpp"
#include "lane/dead_letter.hpp"
#include "lane/error.hpp"
#include "lane/manager.hpp"
#include "lane/metrics.hpp"
#include "lane/rate_limiter.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::lane {
namespace {

using namespace std::chrono_literals;

using rt::testing::run;

TEST(LaneError, DisplayAndDebugForms) {
  struct Case {
    LaneError error;
    std::string text;
    std::string debug;
  };
  // Each case pairs one constructor with its display text and its debug form; the three timeouts
  // cover whole seconds, a fractional second and a value below one second.
  const Case cases[] = {
      {LaneError::lane_not_found("skills"), "Lane not found: skills", R"(LaneNotFound("skills"))"},
      {LaneError::queue_error("full"), "Queue error: full", R"(QueueError("full"))"},
      {LaneError::config_error("c"), "Configuration error: c", R"(ConfigError("c"))"},
      {LaneError::command_error("tab\t"), "Command execution error: tab\t",
       R"(CommandError("tab\t"))"},
      {LaneError::timeout(30s), "Command timed out after 30s", "Timeout(30s)"},
      {LaneError::timeout(1500ms), "Command timed out after 1.5s", "Timeout(1.5s)"},
      {LaneError::timeout(100ms), "Command timed out after 100ms", "Timeout(100ms)"},
      {LaneError::shutdown_in_progress(), "Queue is shutting down, not accepting new commands",
       "ShutdownInProgress"},
      {LaneError::other("plain"), "plain", R"(Other("plain"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Checks that the factory keeps the duration itself, not only its rendered text.
  EXPECT_EQ(LaneError::timeout(250ms).duration(), 250ms);
}

TEST(DurationDebug, UnitsAndFractions) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // 1500 ns reaches the µs branch as whole 1 and frac 500 of 1000, giving "1.5µs"; 999'999'999 ns
  // stays below one second, so it prints as 999 ms plus the fraction 999999.
  const Case cases[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1'000'001ns, "1.000001ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {60s, "60s"},
      {3600s + 1ns, "3600.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_debug(c.d), c.text);
}

TEST(RetryPolicy, DelaysByRetryNumber) {
  const RetryPolicy session{100ms, 30s, 2.0, 3};
  const RetryPolicy huge{std::chrono::hours(24 * 365), std::chrono::hours(24 * 365 * 100), 1e300,
                         5};
  struct Case {
    RetryPolicy policy;
    uint32_t n;
    time::Duration want;
  };
  // Each case is traced through delay_for_attempt: for session, n 3 gives 100 ms times 2^2, which
  // is 400 ms, and n 9 gives 100 times 2^8, which is 25600 ms and still under the 30 s cap.
  const Case cases[] = {
      {session, 0, 0ms},
      {session, 1, 100ms},
      {session, 2, 200ms},
      {session, 3, 400ms},
      {session, 9, 25600ms},
      {session, 10, 30s},                                 // 51.2 s capped
      {RetryPolicy{100ms, 30s, 2.0, 0}, 2, 0ms},          // no retries: no wait
      {RetryPolicy{1500us, 30s, 1.0, 1}, 1, 1ms},         // fractions of a ms cut
      {RetryPolicy{100ms, 30s, -2.0, 3}, 2, 0ms},         // negative product
      {huge, 3, std::chrono::hours(24 * 365 * 100)},      // saturates, then capped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.delay_for_attempt(c.n), c.want) << c.n;
  }
  // A fresh LaneConfig has zero delays, multiplier 1 and no retries.
  EXPECT_EQ(LaneConfig(1).retry_policy, (RetryPolicy{0ms, 0ms, 1.0, 0}));
}

// From the expected values: base 5 drops as time passes, the full 300 s window gives 0, and a
// boost larger than the base, as with base 2 at 280 s, ends at 0.
TEST(PriorityBoost, DefaultStagesOverAWindow) {
  const PriorityBoost boost = PriorityBoost::default_stages(300s);
  ASSERT_EQ(boost.stages().size(), 4u);
  EXPECT_EQ(boost.stages()[0], (BoostStage{225s, 1}));
  EXPECT_EQ(boost.stages()[3], (BoostStage{30s, 4}));
  const time::UtcTime t0 = time::from_unix_seconds(1'700'000'000);
  struct Case {
    time::Duration since;
    uint8_t base;
    uint8_t want;
  };
  const Case cases[] = {
      {0s, 5, 5},         {100s, 5, 4},
      {150s, 5, 3},       {150s + 500us, 5, 3},
      {240s, 5, 2},       {280s, 5, 1},
      {300s - 500us, 5, 1}, {300s, 5, 0},
      {400s, 200, 0},     {280s, 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost.effective_priority(c.base, t0, t0 + c.since), c.want)
        << time::to_secs_f64(c.since);
  }
  // With no stages the base holds until the window ends, then drops to 0.
  const PriorityBoost bare(10s);
  EXPECT_EQ(bare.effective_priority(7, t0, t0 + 9s), 7);
  EXPECT_EQ(bare.effective_priority(7, t0, t0 + 10s), 0);
}

TEST(PriorityBoost, EqualThresholdsKeepTheirOrder) {
  PriorityBoost boost(10s);
  // The 5 s stage is listed first: stages are kept largest threshold first, and equal thresholds
  // stay in the order they were added.
  boost.add_stage({2s, 1}).add_stage({5s, 2}).add_stage({2s, 3});
  ASSERT_EQ(boost.stages().size(), 3u);
  EXPECT_EQ(boost.stages()[0].boost, 2);
  EXPECT_EQ(boost.stages()[1].boost, 1);
  EXPECT_EQ(boost.stages()[2].boost, 3);
  // The later of two matching equal stages wins.
  EXPECT_EQ(boost.effective_priority(9, time::UtcTime{}, time::UtcTime{} + 9s), 6);
}

// Covers absent names, counter sums, gauge overwrite, one-sample histograms and the percentile
// ranks.
TEST(LocalMetrics, CountersGaugesHistograms) {
  MetricsHandle m = LocalMetrics::create();
  EXPECT_EQ(run(m->snapshot()), MetricsSnapshot{});
  EXPECT_EQ(run(m->get_counter("never")), std::nullopt);
  run(m->increment_counter("c", 2));
  run(m->increment_counter("c", 2));
  EXPECT_EQ(run(m->get_counter("c")), 4u);
  run(m->increment_counter("wrap", std::numeric_limits<uint64_t>::max()));
  // The maximum plus 2 wraps to 1.
  run(m->increment_counter("wrap", 2));
  EXPECT_EQ(run(m->get_counter("wrap")), 1u);
  run(m->set_gauge("g", 1.5));
  run(m->set_gauge("g", 2.5));
  EXPECT_EQ(run(m->get_gauge("g")), 2.5);

  run(m->record_histogram("one", 7.0));
  // With one sample, every statistic equals that sample.
  EXPECT_EQ(run(m->get_histogram_stats("one")),
            (HistogramStats{1, 7, 7, 7, 7, 7, 7, 7, 7}));

  struct Case {
    int n;
    double p50, p90, p95, p99;
  };
  // For 10 samples, p50 reads sorted index floor(10 × 0.5) = 5, which holds 6, and p90, p95 and
  // p99 all reach index 9, which holds 10. For 100 samples, the indexes 50, 90, 95 and 99 hold 51,
  // 91, 96 and 100.
  for (const Case c : {Case{10, 6, 10, 10, 10}, Case{100, 51, 91, 96, 100}}) {
    const std::string name = "h" + std::to_string(c.n);
    // Recorded out of order: the percentiles come from a sorted copy.
    for (int i = c.n; i >= 1; --i) run(m->record_histogram(name, i));
    HistogramStats s = *run(m->get_histogram_stats(name));
    EXPECT_EQ(s.count, static_cast<uint64_t>(c.n));
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.max, c.n);
    EXPECT_DOUBLE_EQ(s.mean, (c.n + 1) / 2.0);
    EXPECT_EQ(s.p50, c.p50);
    EXPECT_EQ(s.p90, c.p90);
    EXPECT_EQ(s.p95, c.p95);
    EXPECT_EQ(s.p99, c.p99);
  }
  MetricsSnapshot snap = run(m->snapshot());
  // Two counters ("c" and "wrap") and three histograms ("one", "h10" and "h100").
  EXPECT_EQ(snap.counters.size(), 2u);
  EXPECT_EQ(snap.histograms.size(), 3u);

  run(m->reset());
  EXPECT_EQ(run(m->snapshot()), MetricsSnapshot{});
  EXPECT_EQ(run(m->get_gauge("g")), std::nullopt);
  EXPECT_EQ(run(m->get_histogram_stats("one")), std::nullopt);
}

TEST(AlertManager, ThresholdsAsMade) {
  // The count thresholds are enabled with the given values; the ratio thresholds are disabled.
  auto alerts = AlertManager::create(50, 100);
  EXPECT_TRUE(alerts->count_thresholds().enabled);
  EXPECT_EQ(alerts->count_thresholds().second, 100u);
  EXPECT_FALSE(alerts->ratio_thresholds().enabled);
}

TEST(RateLimiter, BucketTable) {
  const time::SteadyTime t0{};
  struct Case {
    const char* name;
    LaneRateLimit limit;
    // Requests at t0 + step * i for i in [0, requests); the count granted.
    time::Duration step;
    int requests;
    int want;
  };
  // A burst of 70 at a single instant takes only the 60 tokens of the bucket.
  const Case cases[] = {
      {"burst of 60 then refused", {60, 60s}, 0ms, 70, 60},
      {"max 0 never grants", {0, 60s}, 1s, 20, 0},
      // Window 0: an infinite rate refills to capacity as soon as any time has passed.
      {"window 0 refills at once", {3, 0s}, 1ms, 9, 9},
  };
  for (const auto& c : cases) {
    RateLimiter limiter(c.limit, t0);
    int granted = 0;
    for (int i = 0; i < c.requests; ++i) granted += limiter.try_acquire(t0 + c.step * i) ? 1 : 0;
    EXPECT_EQ(granted, c.want) << c.name;
  }
}

TEST(RateLimiter, OnePerSecondFromAnEmptyBucketKeepingFractions) {
  const time::SteadyTime t0{};
  // 60 tokens over 60 s refill one token per second.
  RateLimiter limiter({60, 60s}, t0);
  EXPECT_EQ(limiter.refill_rate(), 1.0);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.try_acquire(t0));
  // At 999 ms less than one whole token has refilled.
  EXPECT_FALSE(limiter.try_acquire(t0 + 999ms));
  // Requests every 10 ms for 10 s: one per second, the 10 ms steps adding up into whole tokens.
  int granted = 0;
  for (int i = 1; i <= 1000; ++i) granted += limiter.try_acquire(t0 + 10ms * i) ? 1 : 0;
  EXPECT_EQ(granted, 10);
  // Requests 1.5 s apart on a bucket of one: the half token carries over, so each is granted.
  RateLimiter carried({1, 1s}, t0);
  ASSERT_TRUE(carried.try_acquire(t0));
  int got = 0;
  for (int i = 1; i <= 4; ++i) got += carried.try_acquire(t0 + 1500ms * i) ? 1 : 0;
  EXPECT_EQ(got, 4);
  // Never above capacity however long idle.
  EXPECT_TRUE(carried.try_acquire(t0 + 3600s));
  EXPECT_FALSE(carried.try_acquire(t0 + 3600s));
}

TEST(DeadLetterQueue, BoundEvictsOldest) {
  auto letter = [](std::string id) {
    DeadLetter d;
    d.command_id = std::move(id);
    return d;
  };
  struct Case {
    std::size_t max;
    std::vector<std::string> want;
  };
  // A bound of 3 evicts A, the oldest. A bound of 0 still keeps the latest letter. A bound above
  // the count keeps all four in insertion order.
  for (const Case& c : {Case{3, {"B", "C", "D"}}, Case{0, {"D"}}, Case{10, {"A", "B", "C", "D"}}}) {
    DeadLetterQueue q(c.max);
    for (const char* id : {"A", "B", "C", "D"}) run(q.add(letter(id)));
    std::vector<std::string> ids;
    for (const DeadLetter& d : run(q.list())) ids.push_back(d.command_id);
    EXPECT_EQ(ids, c.want) << c.max;
    EXPECT_EQ(run(q.len()), c.want.size());
  }
}

}  // namespace
}  // namespace ovrin::lane
