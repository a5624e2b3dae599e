/*
 * Checks the backoff arithmetic against a clock with a chosen sub-second part, Retry-After parsing
 * through a table of inputs, and the short duration format. with_retry is driven by Script, which
 * hands out queued outcomes and records each wait instead of sleeping, under a FakeClock at 0
 * sub-second nanoseconds. The tests assert attempt counts, waits, final errors and the exact log
 * lines captured from the retry target.
 */
#include "core/llm/retry.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <mutex>

#include "platform/log/log.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using namespace std::chrono_literals;
using rt::testing::run;

// The whole-second part is fixed, because only the sub-second nanoseconds feed the jitter.
time::UtcTime at_nanos(int64_t sub_second) {
  return time::from_unix_nanos(1'700'000'000LL * 1'000'000'000LL + sub_second);
}

TEST(RetryBackoff, DefaultWaitsStayWithinAQuarterOfTheBase) {
  RetryConfig config;
  // The default config gives bases of 1000, 2000 and 4000 ms for n = 0, 1, 2.
  const uint64_t bases[] = {1000, 2000, 4000};
  for (uint32_t n = 0; n < 3; ++n) {
    for (int64_t nanos : {0LL, 1LL, 123'456'789LL, 999'999'999LL}) {
      const auto d = backoff_delay(config, n, at_nanos(nanos)).count();
      const auto base = static_cast<int64_t>(bases[n]);
      EXPECT_GE(d, base - base / 4) << n << " " << nanos;
      EXPECT_LE(d, base + base / 4) << n << " " << nanos;
    }
  }
}

TEST(RetryBackoff, JitterIsMixedFromAttemptAndClock) {
  RetryConfig config;
  // n = 0: mix = nanos, so the wait is 750 + nanos % 501.
  EXPECT_EQ(backoff_delay(config, 0, at_nanos(0)).count(), 750);
  // 500 % 501 is 500, the top of the range: 750 + 500.
  EXPECT_EQ(backoff_delay(config, 0, at_nanos(500)).count(), 1250);
  // 501 % 501 wraps to 0.
  EXPECT_EQ(backoff_delay(config, 0, at_nanos(501)).count(), 750);
  // n = 1: mix = 0x517cc1b727220a95 ^ 0 = 5871781006564002453; % 1001 = 406.
  EXPECT_EQ(backoff_delay(config, 1, at_nanos(0)).count(), 1500 + 5871781006564002453ULL % 1001);
  // Before the epoch the clock counts as 0 nanoseconds.
  EXPECT_EQ(backoff_delay(config, 0, time::from_unix_nanos(-5)).count(), 750);
}

TEST(RetryBackoff, CapsAndSaturation) {
  struct Row {
    uint64_t initial, max;
    uint32_t n;
    int64_t lo, hi;
  };
  // Each row gives initial, max, n and the inclusive bounds of the wait. In the third row, 1000 *
  // 1024 = 1,024,000 is capped to 30000, giving 22500..37500. In the fourth row, max/2 * 32
  // overflows, saturates, and is then capped. With an initial delay of 0, the base is 0, which is
  // below 4, so the wait is 0.
  const Row rows[] = {
      {3, 3, 0, 3, 3},  // below 4: no jitter
      {3, 3, 7, 3, 3},
      {1000, 30000, 20, 22500, 37500},  // the factor stops at 1024, then the cap applies
      {std::numeric_limits<uint64_t>::max() / 2, 30000, 5, 22500, 37500},  // saturates
      {5000, 2000, 0, 1500, 2500},  // a cap below the first delay centres every wait on it
      {0, 30000, 3, 0, 0},
  };
  for (const Row& r : rows) {
    RetryConfig c;
    c.initial_delay_ms = r.initial;
    c.max_delay_ms = r.max;
    for (int64_t nanos : {0LL, 777'777'777LL}) {
      const auto d = backoff_delay(c, r.n, at_nanos(nanos)).count();
      EXPECT_GE(d, r.lo) << r.initial << " " << r.n;
      EXPECT_LE(d, r.hi) << r.initial << " " << r.n;
    }
  }
}

TEST(RetryAfter, ParsesSecondsWithinLimits) {
  struct Row {
    std::optional<std::string_view> in;
    std::optional<std::chrono::nanoseconds> out;
  };
  const Row rows[] = {
      {"2", 2s},
      {"  2  ", 2s},
      {"2.5", 2500ms},
      {"1e2", 100s},
      {"+3", 3s},
      {"300", 300s},
      {"0.0000000004", 0ns},  // positive but below half a nanosecond
      {"0.0000000006", 1ns},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"301", std::nullopt},
      {"abc", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"2s", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parse_retry_after(r.in), r.out) << (r.in ? *r.in : "<absent>");
  }
}

TEST(RetryDuration, ShortForm) {
  EXPECT_EQ(short_duration(1234ms), "1.234s");
  EXPECT_EQ(short_duration(2s), "2s");
  EXPECT_EQ(short_duration(750ms), "750ms");
  EXPECT_EQ(short_duration(12us), "12\u00b5s");
  EXPECT_EQ(short_duration(7ns), "7ns");
}

// A scripted attempt sequence and a sleeper that records instead of waiting.
struct Script {
  std::deque<AttemptOutcome<int>> outcomes;
  int calls = 0;
  std::vector<std::chrono::nanoseconds> waits;

  RetryEnv env(std::shared_ptr<time::FakeClock> clock) {
    RetryEnv e;
    e.clock = std::move(clock);
    // The lambda captures this, so the Script must outlive the run that uses this env.
    e.sleep = [this](std::chrono::nanoseconds d) -> rt::Task<void> { return record(this, d); };
    return e;
  }
  static rt::Task<void> record(Script* s, std::chrono::nanoseconds d) {
    s->waits.push_back(d);
    co_return;
  }
  static rt::Task<AttemptOutcome<int>> next(Script* s) {
    ++s->calls;
    AttemptOutcome<int> o = std::move(s->outcomes.front());
    s->outcomes.pop_front();
    co_return o;
  }
};

AttemptOutcome<int> retryable(uint16_t status, std::string body,
                              std::optional<std::chrono::nanoseconds> after = std::nullopt) {
  return AttemptRetryable{status, std::move(body), after};
}

Result<int, GeneralError> run_script(Script& s, RetryConfig config) {
  auto clock = std::make_shared<time::FakeClock>(at_nanos(0));
  // The attempt callable is copied into with_retry but holds a reference to s, so calls and waits
  // land on the caller's Script.
  auto attempt = [&s] { return Script::next(&s); };
  return run(with_retry<int>(std::move(config), attempt, s.env(clock)));
}

std::vector<std::string> messages(const log::CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) out.push_back(e.message);
  return out;
}

TEST(WithRetry, ExhaustsAfterMaxRetriesPlusOne) {
  log::CaptureSink logs("ovrin_code_core::retry=trace");
  Script s;
  for (int i = 0; i < 4; ++i) s.outcomes.push_back(retryable(503, "busy " + std::to_string(i)));
  // Four attempts exhaust the default config, shown as "attempt n/4"; there are three waits,
  // because failed() returns nothing after the fourth attempt.
  auto r = run_script(s, RetryConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "LLM API request failed after 4 attempts. Last status: 503 Service Unavailable Body: "
            "busy 3");
  EXPECT_EQ(s.calls, 4);
  ASSERT_EQ(s.waits.size(), 3u);  // none after the last attempt
  // The clock reads 0 sub-second nanoseconds, so the jitter comes from n alone.
  EXPECT_EQ(s.waits[0], 750ms);
  EXPECT_EQ(messages(logs),
            (std::vector<std::string>{
                "LLM API request failed with 503 Service Unavailable (attempt 1/4), retrying in "
                "750ms",
                "LLM API request failed with 503 Service Unavailable (attempt 2/4), retrying in " +
                    short_duration(s.waits[1]),
                "LLM API request failed with 503 Service Unavailable (attempt 3/4), retrying in " +
                    short_duration(s.waits[2]),
            }));
}

TEST(WithRetry, ZeroRetriesIsOneAttemptWithoutWaitOrWarning) {
  log::CaptureSink logs("ovrin_code_core::retry=trace");
  Script s;
  // status_display renders 529 as "<unknown status code>". With max_retries 0, failed() returns
  // before logging, so there is no warning and no wait.
  s.outcomes.push_back(retryable(529, "overloaded"));
  RetryConfig c;
  c.max_retries = 0;
  auto r = run_script(s, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "LLM API request failed after 1 attempts. Last status: 529 <unknown status code> "
            "Body: overloaded");
  EXPECT_EQ(s.calls, 1);
  EXPECT_TRUE(s.waits.empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST(WithRetry, RetryAfterIsUsedUnchangedAndSuccessLogsTheRetries) {
  log::CaptureSink logs("ovrin_code_core::retry=trace");
  Script s;
  // The 45 s Retry-After is taken as the wait itself; backoff and max_delay_ms are not consulted.
  s.outcomes.push_back(retryable(429, "slow down", 45s));  // above max_delay_ms: not capped
  s.outcomes.push_back(retryable(429, "slow down", 2500ms));
  s.outcomes.push_back(AttemptSuccess<int>{7});
  auto r = run_script(s, RetryConfig{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(s.waits, (std::vector<std::chrono::nanoseconds>{45s, 2500ms}));
  auto m = messages(logs);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0],
            "LLM API request failed with 429 Too Many Requests (attempt 1/4), retrying in 45s");
  EXPECT_EQ(m[1],
            "LLM API request failed with 429 Too Many Requests (attempt 2/4), retrying in 2.5s");
  // n is 2 at the successful third attempt, so succeeded() logs two retries.
  EXPECT_EQ(m[2], "LLM API request succeeded after 2 retries");
}

TEST(WithRetry, FatalEndsAtOnceAndFirstSuccessLogsNothing) {
  log::CaptureSink logs("ovrin_code_core::retry=trace");
  Script s;
  s.outcomes.push_back(retryable(500, "oops"));
  s.outcomes.push_back(AttemptFatal{GeneralError("bad request")});
  s.outcomes.push_back(AttemptSuccess<int>{1});
  auto r = run_script(s, RetryConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad request");
  // The fatal outcome ends the run, so the queued success is never taken.
  EXPECT_EQ(s.calls, 2);
  EXPECT_EQ(logs.events().size(), 1u);  // the one WARN before the retry

  log::CaptureSink quiet("ovrin_code_core::retry=trace");
  Script ok;
  ok.outcomes.push_back(AttemptSuccess<int>{3});
  // Success on attempt 0 makes succeeded() log nothing.
  EXPECT_EQ(run_script(ok, RetryConfig{}).value(), 3);
  EXPECT_TRUE(quiet.events().empty());
}

// The real timer is the default wait: a tiny backoff passes through it.
TEST(WithRetry, DefaultWaitUsesTheRuntimeTimer) {
  Script s;
  s.outcomes.push_back(retryable(502, "gw"));
  s.outcomes.push_back(AttemptSuccess<int>{9});
  RetryConfig c;
  // With initial_delay_ms 1, the n = 0 base is 1, below 4, so the real timer waits just 1 ms.
  c.initial_delay_ms = 1;
  auto attempt = [&s] { return Script::next(&s); };
  EXPECT_EQ(run(with_retry<int>(c, attempt)).value(), 9);
  EXPECT_EQ(s.calls, 2);
}

}  // namespace
}  // namespace ovrin::code
