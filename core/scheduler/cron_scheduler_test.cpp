#include "core/scheduler/cron_scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>

#include "platform/runtime/time.hpp"

namespace ovrin::code {
namespace {

using std::chrono::seconds;

struct Fixture {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  CronSchedulerHandle scheduler;
  ScheduledFireReceiver fired;

  Fixture() {
    auto made = CronScheduler::create(clock);
    scheduler = std::move(made.first);
    fired = std::move(made.second);
  }
  std::string schedule(std::string prompt, uint64_t secs) {
    auto id = scheduler->schedule(std::move(prompt), secs);
    EXPECT_TRUE(id);
    return id ? *id : "";
  }
  ScheduledTaskInfo info(const std::string& id) const {
    for (const ScheduledTaskInfo& t : scheduler->list())
      if (t.id == id) return t;
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  // Moves the clock to just past the task's due time and ticks.
  void run_until_due(const std::string& id) {
    clock->advance(seconds(info(id).next_fire_in_secs + 1));
    scheduler->tick();
  }
};

TEST(CronScheduler, IntervalTokens) {
  const std::vector<std::pair<std::string_view, std::optional<uint64_t>>> cases = {
      {"5m", 300},       {"+5m", 300},   {"0s", 0},          {"30s", 30},
      {"2h", 7200},      {"1d", 86400},  {"007m", 420},      {"5M", std::nullopt},
      {"-5m", std::nullopt}, {"+m", std::nullopt}, {"m", std::nullopt}, {"5", std::nullopt},
      {"1h30m", std::nullopt}, {"1.5h", std::nullopt}, {"++5m", std::nullopt},
      {"5min", std::nullopt}, {"caf\xC3\xA9", std::nullopt}, {"", std::nullopt},
      {"18446744073709551615s", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616s", std::nullopt},   // count beyond 64 bits
      {"18446744073709551615m", std::nullopt},   // count × unit beyond 64 bits
      {"213503982334601d", 213503982334601ULL * 86400},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(parse_interval(token), want) << token;
}

TEST(CronScheduler, LoopArguments) {
  const std::vector<std::tuple<std::string_view, uint64_t, std::string_view>> cases = {
      {"5m check the deployment status", 300, "check the deployment status"},
      {"monitor memory usage every 2h", 7200, "monitor memory usage"},
      {"check the build", 600, "check the build"},
      {"5m check every 2h", 300, "check every 2h"},
      {"check every 2h please", 7200, "check"},
      {"check every day", 600, "check every day"},
      {"run every 1h then every 5m", 300, "run every 1h then"},
      {"5m", 600, "5m"},
      {"  5m\tspaced out  ", 300, "spaced out"},
      {"every 5m", 600, "every 5m"},        // no prompt before " every "
      {"caf\xC3\xA9 now", 600, "caf\xC3\xA9 now"},
      {"x every 5m every", 300, "x"},
  };
  for (const auto& [text, secs, prompt] : cases) {
    auto [got_secs, got_prompt] = parse_loop_args(text);
    EXPECT_EQ(got_secs, secs) << text;
    EXPECT_EQ(got_prompt, prompt) << text;
  }
}

TEST(CronScheduler, FormatInterval) {
  const std::vector<std::pair<uint64_t, std::string_view>> cases = {
      {0, "now"},       {30, "30s"},   {90, "1m"},        {3600, "1h"},  {3660, "1h 1m"},
      {86400, "1d"},    {90061, "1d 1h 1m"}, {86401, "1d"}, {59, "59s"}, {7200, "2h"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_interval(secs), text) << secs;
}

TEST(CronScheduler, JitterBySipHash) {
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);  // the reference value for empty input
  EXPECT_EQ(CronScheduler::jitter_secs("deadbeef", 600), 50u);
  EXPECT_EQ(CronScheduler::jitter_secs("deadbeef", 86400), 900u);
  EXPECT_EQ(CronScheduler::jitter_secs("0badf00d", 600), 42u);
  EXPECT_EQ(CronScheduler::jitter_secs("deadbeef", 0), 0u);
  EXPECT_EQ(CronScheduler::jitter_secs("deadbeef", std::numeric_limits<uint64_t>::max()), 900u);
}

TEST(CronScheduler, ScheduleListCancelAndTheCap) {
  Fixture f;
  const std::string id = f.schedule("check", 600);
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const ScheduledTaskInfo t = f.info(id);
  EXPECT_EQ(t.prompt, "check");
  EXPECT_EQ(t.interval_secs, 600u);
  EXPECT_TRUE(t.recurring);
  EXPECT_EQ(t.fire_count, 0u);
  EXPECT_GE(t.next_fire_in_secs, 600u);
  EXPECT_LE(t.next_fire_in_secs, 659u);

  std::set<std::string> ids{id};
  for (std::size_t i = 1; i < kMaxScheduledTasks; ++i) ids.insert(f.schedule("p", 60));
  EXPECT_EQ(ids.size(), kMaxScheduledTasks);
  auto refused = f.scheduler->schedule("one too many", 60);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "maximum of 50 scheduled tasks reached; cancel one with /cron-cancel");

  std::vector<ScheduledTaskInfo> listed = f.scheduler->list();
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != id) {
    EXPECT_FALSE(f.scheduler->cancel(upper));
  }
  EXPECT_FALSE(f.scheduler->cancel("nope"));
  EXPECT_TRUE(f.scheduler->cancel(id));
  EXPECT_FALSE(f.scheduler->cancel(id));
  EXPECT_TRUE(f.scheduler->schedule("fits again", 60));
}

TEST(CronScheduler, FiringRearmingAndCoalescing) {
  Fixture f;
  const std::string id = f.schedule("p", 60);
  f.scheduler->tick();
  EXPECT_TRUE(f.fired.drain().empty());  // not due yet

  f.run_until_due(id);
  EXPECT_EQ(f.fired.drain(), (std::vector<ScheduledFire>{{id, "p"}}));
  EXPECT_EQ(f.info(id).fire_count, 1u);
  EXPECT_GE(f.info(id).next_fire_in_secs, 60u);

  // Due three times before anyone drains: one pair waits, one firing counted.
  for (int i = 0; i < 3; ++i) f.run_until_due(id);
  EXPECT_EQ(f.info(id).fire_count, 2u);
  EXPECT_EQ(f.fired.drain().size(), 1u);
  f.run_until_due(id);
  EXPECT_EQ(f.fired.drain().size(), 1u);
  EXPECT_EQ(f.info(id).fire_count, 3u);

  // Zero interval: due at every tick.
  const std::string zero = f.schedule("z", 0);
  f.scheduler->tick();
  EXPECT_EQ(f.fired.drain().size(), 1u);
  f.scheduler->tick();
  EXPECT_EQ(f.fired.drain().size(), 1u);
  EXPECT_EQ(f.info(zero).fire_count, 2u);
}

TEST(CronScheduler, RetiredAfterSeventyTwoHours) {
  Fixture f;
  const std::string id = f.schedule("old", 3600);
  f.clock->advance(seconds(kMaxTaskAgeSecs - 10));
  f.scheduler->tick();  // due (overdue), younger than 72 h: fires and stays
  EXPECT_EQ(f.fired.drain().size(), 1u);
  ASSERT_EQ(f.scheduler->list().size(), 1u);
  f.run_until_due(id);  // now older: its last firing
  EXPECT_EQ(f.fired.drain(), (std::vector<ScheduledFire>{{id, "old"}}));
  EXPECT_TRUE(f.scheduler->list().empty());
}

TEST(CronScheduler, SaturatedDeadlinesAndADroppedReceiver) {
  Fixture f;
  const std::string never = f.schedule("never", std::numeric_limits<uint64_t>::max());
  const std::string soon = f.schedule("soon", 1);
  const uint64_t left = f.info(never).next_fire_in_secs;
  EXPECT_GT(left, uint64_t{100} * 365 * 86400);
  f.clock->advance(seconds(86400));
  f.scheduler->tick();
  EXPECT_EQ(f.fired.drain(), (std::vector<ScheduledFire>{{soon, "soon"}}));
  EXPECT_EQ(f.info(never).fire_count, 0u);

  f.fired = ScheduledFireReceiver();  // the session's end is gone
  f.run_until_due(soon);
  EXPECT_EQ(f.info(soon).fire_count, 2u);  // counted and re-armed all the same
}

TEST(CronScheduler, TickerEndsWithTheLastHandle) {
  auto [scheduler, fired] = CronScheduler::create();
  const std::string id = *scheduler->schedule("z", 0);
  rt::JoinHandle<void> ticker = CronScheduler::start(scheduler);
  // The first check comes at once: wait for its pair.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  std::vector<ScheduledFire> got;
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    got = fired.drain();
    if (got.empty()) std::this_thread::yield();
  }
  EXPECT_EQ(got, (std::vector<ScheduledFire>{{id, "z"}}));
  scheduler.reset();
  auto joined = rt::block_on(rt::timeout(seconds(5), ticker.join()));
  ASSERT_TRUE(joined) << "the ticker outlived its scheduler";
  EXPECT_TRUE(*joined);
}

}  // namespace
}  // namespace ovrin::code
