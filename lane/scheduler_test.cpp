// The manager and its scheduler: submission, priority order, boosts, concurrency limits, FIFO
// order, retries to the back of the lane, final failures with their events and dead letters,
// pressure events, the emitter's lag report and the end of the loop. Cycles are driven by hand
// on a fake clock where the order matters; attempts run on the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "lane/manager.hpp"
#include "lane/scheduler.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/test_support.hpp"
#include "platform/runtime/time.hpp"

// GCC 12 reports the optional boost inside braced lane lists as maybe-uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ovrin::lane {
namespace {

using namespace std::chrono_literals;
using Receiver = rt::oneshot::Receiver<LaneOutcome>;
using Events = rt::broadcast::Receiver<LaneEvent>;

using rt::testing::run;

// Shared by all commands of one test: how many run right now, the most that ever ran at once, and
// how many executions began.
struct Probe {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> runs{0};
  rt::CancellationToken gate;  // holding commands wait until it is cancelled
};

// RAII marker for one execution. Construction counts the start and may raise the peak; the
// destructor lowers `running` however the coroutine ends.
struct Running {
  Probe& p;
  explicit Running(Probe& probe) : p(probe) {
    const int now = ++p.running;
    int peak = p.peak.load();
    // On failure, compare_exchange_weak reloads `peak` into the local. The loop stops once the
    // stored peak is at least `now`, so concurrent starts never lower it.
    while (now > peak && !p.peak.compare_exchange_weak(peak, now)) {
    }
    ++p.runs;
  }
  ~Running() { --p.running; }
};

// Fails its first `failures` executions, then returns its own type as a JSON string. With `hold`
// set, each execution first waits on the probe's gate.
class ProbeCommand final : public QueueCommand {
 public:
  struct Options {
    int failures = 0;
    bool hold = false;
    bool retryable = true;
  };
  ProbeCommand(std::string type, std::shared_ptr<Probe> probe, Options options)
      : type_(std::move(type)), probe_(std::move(probe)), options_(options),
        failures_left_(options.failures) {}

  rt::Task<LaneOutcome> execute() override {
    Running running(*probe_);
    // The wait comes before the failure check, so a held command counts as running for the whole
    // hold and shows up in `peak`.
    if (options_.hold) co_await probe_->gate.cancelled();
    // fetch_sub returns the old value. With failures = 1, the first call sees 1 and fails, the
    // second sees 0 and succeeds. With 99, every attempt these tests allow fails.
    if (failures_left_.fetch_sub(1) > 0) co_return unexpected(LaneError::command_error("boom"));
    co_return json::Value(type_);
  }
  std::string command_type() const override { return type_; }
  // The "must not repeat" case in FinalFailures checks how the manager treats this flag: one
  // attempt, no retry events.
  bool retryable() const override { return options_.retryable; }

 private:
  std::string type_;
  std::shared_ptr<Probe> probe_;
  Options options_;
  std::atomic<int> failures_left_;
};

std::unique_ptr<QueueCommand> cmd(std::string type, std::shared_ptr<Probe> probe,
                                  ProbeCommand::Options options = {}) {
  return std::make_unique<ProbeCommand>(std::move(type), std::move(probe), options);
}

struct LaneSpec {
  std::string id;
  uint8_t priority;
  LaneConfig config;
};

// The emitter keeps 100 events. Lanes are added in order, and a repeated id takes its last spec. A
// null clock leaves the builder's own. The loop is not started, so tests either cycle by hand or
// call start().
std::shared_ptr<LaneManager> build(std::vector<LaneSpec> lanes,
                                   std::shared_ptr<const time::Clock> clock = nullptr,
                                   std::optional<std::size_t> dlq = std::nullopt) {
  LaneManagerBuilder builder(std::make_shared<EventEmitter>(100));
  for (LaneSpec& l : lanes) builder.with_lane(l.id, std::move(l.config), l.priority);
  if (clock) builder.with_clock(std::move(clock));
  if (dlq) builder.with_dlq(*dlq);
  return run(builder.build());
}

// A refused submission is recorded as a test failure with the error text.
Receiver submit(LaneManager& m, std::string lane, std::unique_ptr<QueueCommand> c) {
  auto r = run(m.submit(std::move(lane), std::move(c)));
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return std::move(*r);
}

using rt::testing::eventually;

// Drives exactly one scheduler pass on the manager's queue. True only when that pass started a
// command.
bool cycle(LaneManager& m) { return run(scheduler::cycle(m.queue())); }

// Reads events until `count` of them carry `key`; fails the test after 10 s.
rt::Task<std::vector<LaneEvent>> read_until(Events* rx, std::string key, int count) {
  std::vector<LaneEvent> seen;
  const auto deadline = rt::Clock::now() + 10s;
  int hits = 0;
  while (hits < count) {
    auto got = co_await rt::timeout(deadline - rt::Clock::now(), rx->recv());
    // An empty outer result is a timeout. An empty inner one is a closed or lagged channel. Both
    // end the read with a failure, so the test stops instead of hanging.
    if (!got || !*got) {
      ADD_FAILURE() << "no " << key << " event in time";
      co_return seen;
    }
    if ((*got)->key == key) ++hits;
    seen.push_back(std::move(**got));
  }
  co_return seen;
}

std::vector<LaneEvent> events_until(Events& rx, std::string key, int count = 1) {
  return run(read_until(&rx, std::move(key), count));
}

rt::Task<LaneOutcome> outcome_of(Receiver rx) {
  auto got = co_await rt::timeout(10s, rx.recv());
  // A timeout or a dropped sender becomes an error value, so a comparison fails instead of
  // hanging.
  if (!got || !*got) co_return unexpected(LaneError::other("no outcome"));
  co_return std::move(**got);
}
LaneOutcome outcome(Receiver rx) { return run(outcome_of(std::move(rx))); }

std::vector<std::string> started_types(const std::vector<LaneEvent>& events) {
  std::vector<std::string> out;
  for (const LaneEvent& e : events) {
    if (e.key == event_key::kStarted) out.push_back(e.payload.at("command_type").as_string());
  }
  return out;
}

TEST(LaneManager, SubmissionRefusalsAndStats) {
  // Both specs use the id "query". Only the second survives, which the stats below confirm.
  auto m = build({{"query", 2, LaneConfig(1)}, {"query", 3, LaneConfig(4)}});
  auto stats = run(m->stats());
  ASSERT_EQ(stats.lanes.size(), 1u);
  EXPECT_EQ(stats.lanes["query"].max_concurrency, 4u);  // the second with_lane wins
  auto probe = std::make_shared<Probe>();
  auto missing = run(m->submit("skills", cmd("x", probe)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Lane not found: skills");

  Events rx = m->queue()->emitter->subscribe();
  Receiver r1 = submit(*m, "query", cmd("first", probe));
  Receiver r2 = submit(*m, "query", cmd("second", probe));
  auto submitted = events_until(rx, event_key::kSubmitted, 2);
  ASSERT_EQ(submitted.size(), 2u);
  // A submitted event carries only the lane id, not the command id.
  EXPECT_EQ(submitted[0].payload, (std::map<std::string, json::Value>{{"lane_id", "query"}}));
  stats = run(m->stats());
  EXPECT_EQ(stats.total_pending, 2u);
  EXPECT_EQ(stats.dead_letters, 0u);
  EXPECT_EQ(m->queue()->lanes["query"]->state.pending[0].command_type, "first");

  // After shutdown begins, new submits are refused, but commands already pending stay counted.
  m->begin_shutdown();
  auto refused = run(m->submit("query", cmd("late", probe)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LaneError::Kind::ShutdownInProgress);
  EXPECT_EQ(run(m->stats()).total_pending, 2u);
  // Never started: dropping the manager closes both receivers.
  m.reset();
  EXPECT_FALSE(run(r1.recv()));
  EXPECT_FALSE(run(r2.recv()));
}

TEST(Scheduler, PriorityFifoAndConcurrencyLimits) {
  auto clock = std::make_shared<time::FakeClock>();
  // Lanes a, b and z have priorities 1, 2 and 3 and concurrency limits 1, 2 and 0. A lower number
  // is served first.
  auto m = build({{"a", 1, LaneConfig(1)}, {"b", 2, LaneConfig(2)}, {"z", 3, LaneConfig(0)}},
                 clock);
  auto probe = std::make_shared<Probe>();
  Events rx = m->queue()->emitter->subscribe();
  std::vector<Receiver> results;
  for (const char* name : {"z1", "b1", "b2", "b3", "a1", "a2"}) {
    results.push_back(submit(*m, std::string(1, name[0]), cmd(name, probe, {.hold = true})));
  }
  // One start per cycle, lane a first, until every lane with work is at its limit; the lane
  // with a limit of 0 never starts.
  EXPECT_TRUE(cycle(*m));
  EXPECT_TRUE(cycle(*m));
  EXPECT_TRUE(cycle(*m));
  // Traced: cycle 1 starts a1 and a hits its limit, cycles 2 and 3 start b1 and b2, and cycle 4
  // finds every lane with work at its limit.
  EXPECT_FALSE(cycle(*m));
  auto stats = run(m->stats());
  // Lane a keeps a2 waiting behind running a1, lane b keeps b3 behind b1 and b2, and z keeps z1
  // with nothing running.
  EXPECT_EQ(stats.lanes["a"], (LaneStats{1, 1, 1}));
  EXPECT_EQ(stats.lanes["b"], (LaneStats{1, 2, 2}));
  EXPECT_EQ(stats.lanes["z"], (LaneStats{1, 0, 0}));
  probe->gate.cancel();
  events_until(rx, event_key::kCompleted, 3);
  // With the slots free, one cycle starts a2 and the next b3. Z still cannot start, so the third
  // cycle returns false.
  EXPECT_TRUE(cycle(*m));
  EXPECT_TRUE(cycle(*m));
  EXPECT_FALSE(cycle(*m));
  events_until(rx, event_key::kCompleted, 2);
  // The peak of 3 is a1, b1 and b2 held together. a2 and b3 later run only two at a time.
  EXPECT_EQ(probe->peak.load(), 3);
  EXPECT_EQ(outcome(std::move(results[4]))->as_string(), "a1");
  EXPECT_EQ(outcome(std::move(results[3]))->as_string(), "b3");
  EXPECT_EQ(run(m->stats()).total_pending, 1u);  // z1 waits for ever
}

TEST(Scheduler, StartOrderByPriorityAndFifo) {
  auto clock = std::make_shared<time::FakeClock>();
  // Both limits are 5, so no lane is blocked and only priority and FIFO decide the order.
  auto m = build({{"a", 1, LaneConfig(5)}, {"b", 2, LaneConfig(5)}}, clock);
  auto probe = std::make_shared<Probe>();
  Events rx = m->queue()->emitter->subscribe();
  for (const char* name : {"b1", "a1", "b2", "a2"}) {
    (void)submit(*m, std::string(1, name[0]), cmd(name, probe));
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(cycle(*m));
  // Submitted as b1, a1, b2, a2, but all of lane a starts first, and each lane keeps its own
  // submission order.
  EXPECT_EQ(started_types(events_until(rx, event_key::kStarted, 4)),
            (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
}

// The prompt lane has priority 5 and a boost over 300 s. Its rival has priority 4 (skill) or 1
// (control). The boost is computed from the prompt's front command's creation time and the fake
// clock's now.
TEST(Scheduler, BoostOvertakesByWaitingTime) {
  // A prompt waits `waited` before a rival on `other` (priority 4, or 1) is submitted.
  struct Case {
    time::Duration waited;
    const char* other;
    uint8_t other_priority;
    std::string first;
  };
  // Traced from the cases: against priority 4 the prompt leads from 200 s of waiting, against
  // priority 1 only at the full 300 s.
  const Case cases[] = {{0s, "skill", 4, "s"},
                        {50s, "skill", 4, "s"},
                        {200s, "skill", 4, "p"},
                        {300s, "skill", 4, "p"},
                        {299s, "control", 1, "s"},
                        // Past its deadline the boosted lane is served before priority 1 too.
                        {300s, "control", 1, "p"}};
  for (const auto& c : cases) {
    auto clock = std::make_shared<time::FakeClock>();
    auto m = build({{c.other, c.other_priority, LaneConfig(1)},
                    {"prompt", 5, LaneConfig(1).with_priority_boost(
                                      PriorityBoost::default_stages(300s))}},
                   clock);
    auto probe = std::make_shared<Probe>();
    Events rx = m->queue()->emitter->subscribe();
    (void)submit(*m, "prompt", cmd("p", probe));
    // Advancing after the prompt's submit makes its front command exactly `waited` older than the
    // rival when the cycle runs.
    clock->advance(c.waited);
    (void)submit(*m, c.other, cmd("s", probe));
    EXPECT_TRUE(cycle(*m));
    EXPECT_EQ(started_types(events_until(rx, event_key::kStarted)),
              std::vector<std::string>{c.first})
        << time::to_secs_f64(c.waited) << " " << c.other;
  }
}

TEST(Scheduler, RateLimitedLaneSpendsPermitsOnlyOnStarts) {
  auto clock = std::make_shared<time::FakeClock>();
  // A limit of 2 per 60 s gives a burst of 2 and a refill of 2/60 per second, one token per 30 s.
  // The concurrency limit of 10 never binds here.
  auto m = build({{"prompt", 5, LaneConfig(10).with_rate_limit({2, 60s})}}, clock);
  auto probe = std::make_shared<Probe>();
  // Idle cycles do not use up the burst.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(cycle(*m));
  for (int i = 0; i < 3; ++i) (void)submit(*m, "prompt", cmd("p", probe));
  EXPECT_TRUE(cycle(*m));
  EXPECT_TRUE(cycle(*m));
  // The third command is pending with free concurrency but no token, so this cycle starts nothing.
  EXPECT_FALSE(cycle(*m));
  clock->advance(30s);  // one token per 30 s
  EXPECT_TRUE(cycle(*m));
}

TEST(Scheduler, RetryGoesToTheBackWithEventsInOrder) {
  // The last policy field is 3, read here as the retry allowance. X needs only one retry.
  auto m = build({{"a", 1, LaneConfig(1).with_retry_policy({1ms, 1s, 2.0, 3})}});
  auto probe = std::make_shared<Probe>();
  Events rx = m->queue()->emitter->subscribe();
  Receiver x = submit(*m, "a", cmd("x", probe, {.failures = 1}));
  Receiver y = submit(*m, "a", cmd("y", probe));
  Receiver z = submit(*m, "a", cmd("z", probe));
  m->start();
  EXPECT_EQ(outcome(std::move(x))->as_string(), "x");
  auto events = events_until(rx, event_key::kCompleted, 3);
  // X's retry waits out its delay, then goes to the back of the lane behind y and z. With
  // concurrency 1, x's second attempt starts last.
  EXPECT_EQ(started_types(events), (std::vector<std::string>{"x", "y", "z", "x"}));
  std::string x_id;
  std::vector<std::string> x_events;
  // Tracking begins at x's first start. From then on, only events whose command_id matches x are
  // collected.
  for (const LaneEvent& e : events) {
    if (e.key == event_key::kStarted && e.payload.at("command_type").as_string() == "x") {
      x_id = e.payload.at("command_id").as_string();
    }
    // Submitted events carry no command_id, so they never match here.
    if (!x_id.empty() && e.payload.contains("command_id") &&
        e.payload.at("command_id").as_string() == x_id) {
      x_events.push_back(e.key);
      if (e.key == event_key::kRetry) {
        // The retry payload carries the attempt number being scheduled, 1 for the first retry.
        EXPECT_EQ(e.payload.at("attempt"), json::Value(1));
      }
    }
  }
  EXPECT_EQ(events[0].key, event_key::kSubmitted);
  EXPECT_EQ(x_events, (std::vector<std::string>{event_key::kStarted, event_key::kRetry,
                                                event_key::kStarted, event_key::kCompleted}));
  // Four executions: x twice, then y and z once each.
  EXPECT_EQ(probe->runs.load(), 4);
}

TEST(Scheduler, FinalFailures) {
  struct Case {
    const char* name;
    LaneConfig config;
    ProbeCommand::Options options;
    bool dlq;
    std::vector<std::string> tail;  // the last events of the command
    std::string error;
    uint32_t attempts;
  };
  // Three retries here give four attempts in all: the dead letter records the last attempt index
  // plus one, 3 + 1.
  const RetryPolicy quick{1ms, 10ms, 2.0, 3};
  // Each case lists only the final events of its command, checked as the suffix of what was read.
  const Case cases[] = {
      {"always failing", LaneConfig(1).with_retry_policy(quick), {.failures = 99}, true,
       {event_key::kRetry, event_key::kStarted, event_key::kDeadLettered, event_key::kFailed},
       "Command execution error: boom", 4},
      {"timed out", LaneConfig(1).with_timeout(20ms), {.hold = true}, true,
       {event_key::kStarted, event_key::kDeadLettered, event_key::kTimeout},
       "Command timed out after 20ms", 1},
      // Each attempt outlasts a cycle, so the loop must not park while the retry is on its way.
      {"timed out, then retried", LaneConfig(1).with_timeout(20ms).with_retry_policy(quick),
       {.hold = true}, true,
       {event_key::kRetry, event_key::kStarted, event_key::kDeadLettered, event_key::kTimeout},
       "Command timed out after 20ms", 4},
      {"no retries for a command that must not repeat", LaneConfig(1).with_retry_policy(quick),
       {.failures = 99, .retryable = false}, true,
       {event_key::kStarted, event_key::kDeadLettered, event_key::kFailed},
       "Command execution error: boom", 1},
      {"without a dead-letter queue", LaneConfig(1), {.failures = 1}, false,
       {event_key::kStarted, event_key::kFailed}, "Command execution error: boom", 1},
  };
  for (const auto& c : cases) {
    // A case with a dead-letter queue gets one with capacity 10; the other gets none.
    auto m = build({{"a", 1, c.config}}, nullptr,
                   c.dlq ? std::optional<std::size_t>(10) : std::nullopt);
    auto probe = std::make_shared<Probe>();
    Events rx = m->queue()->emitter->subscribe();
    Receiver r = submit(*m, "a", cmd("c", probe, c.options));
    m->start();
    LaneOutcome got = outcome(std::move(r));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().to_string(), c.error) << c.name;
    const std::string last = c.tail.back();
    // Reads up to the first event with the case's last key, then compares the end of that run with
    // the expected tail.
    auto events = events_until(rx, last);
    std::vector<std::string> keys;
    for (const LaneEvent& e : events) keys.push_back(e.key);
    ASSERT_GE(keys.size(), c.tail.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<long>(c.tail.size()), keys.end()),
              c.tail)
        << c.name;
    // The final event, failed or timeout, carries the same error text as the outcome and the dead
    // letter.
    EXPECT_EQ(events.back().payload.at("error").as_string(), c.error) << c.name;
    std::vector<DeadLetter> letters = run(m->dead_letters());
    if (!c.dlq) {
      EXPECT_TRUE(letters.empty());
      continue;
    }
    ASSERT_EQ(letters.size(), 1u) << c.name;
    EXPECT_EQ(letters[0].attempts, c.attempts) << c.name;
    EXPECT_EQ(letters[0].error, c.error);
    EXPECT_EQ(letters[0].lane_id, "a");
    EXPECT_EQ(letters[0].command_type, "c");
    EXPECT_EQ(run(m->stats()).dead_letters, 1u);
    // The slot is released only after the result is sent, so this polls until the lane shows
    // nothing active.
    EXPECT_TRUE(eventually([&] { return run(m->stats()).total_active == 0; }));
  }
}

TEST(Scheduler, PressureAndIdleEvents) {
  // Lane p can never start (limit 0) and reports pressure at 5 pending. Lane zero has threshold 0:
  // it is always at the threshold and always empty, so it flips between pressure and idle in every
  // cycle.
  auto m = build({{"p", 1, LaneConfig(0).with_pressure_threshold(5)},
                  {"zero", 2, LaneConfig(1).with_pressure_threshold(0)}});
  auto probe = std::make_shared<Probe>();
  Events rx = m->queue()->emitter->subscribe();
  auto lane_events = [&] {
    // A marker event closes each read.
    m->queue()->emitter->emit(LaneEvent::create("marker", {}, time::SystemClock()));
    std::vector<std::string> out;
    for (const LaneEvent& e : events_until(rx, "marker")) {
      if (e.key == event_key::kPressure || e.key == event_key::kIdle) {
        out.push_back(e.payload.at("lane_id").as_string() + ":" + e.key);
      }
    }
    return out;
  };
  using V = std::vector<std::string>;
  const std::string pressure = event_key::kPressure;
  const std::string idle = event_key::kIdle;
  // The lane with threshold 0 alternates, one event per cycle.
  for (int i = 0; i < 4; ++i) (void)submit(*m, "p", cmd("p", probe));
  cycle(*m);
  // Four pending in p is below 5, so only lane zero reports, starting with pressure since it began
  // not under pressure.
  EXPECT_EQ(lane_events(), V{"zero:" + pressure});
  (void)submit(*m, "p", cmd("p", probe));
  cycle(*m);
  // The fifth submit brings p to its threshold.
  EXPECT_EQ(lane_events(), (V{"p:" + pressure, "zero:" + idle}));
  {
    m->queue()->lanes["p"]->state.max_concurrency = 10;  // no lock needed: no task touches it now
  }
  // Pressure is checked before the start. P, still under pressure and not empty, emits nothing on
  // either of these two cycles.
  cycle(*m);  // 5 pending: starts one
  cycle(*m);  // 4: starts one, down to 3
  EXPECT_EQ(lane_events(), (V{"zero:" + pressure, "zero:" + idle}));
  // These cycles take p from 3 to 0. Each checks before its start, so p's idle event waits for the
  // next cycle.
  for (int i = 0; i < 3; ++i) cycle(*m);
  EXPECT_EQ(lane_events(), (V{"zero:" + pressure, "zero:" + idle, "zero:" + pressure}));
  cycle(*m);  // pending now 0
  // P empties while under pressure and reports idle.
  EXPECT_EQ(lane_events(), (V{"p:" + idle, "zero:" + idle}));
}

TEST(Scheduler, TheRunningLoopEmitsEveryCyclesPressureEvents) {
  const std::string pressure = event_key::kPressure;
  const std::string idle = event_key::kIdle;
  {
    // With threshold 0 every cycle has an event to emit, so the loop never parks.
    auto m = build({{"zero", 1, LaneConfig(1).with_pressure_threshold(0)}});
    Events rx = m->queue()->emitter->subscribe();
    m->start();
    std::vector<std::string> keys;
    for (const LaneEvent& e : events_until(rx, idle, 3)) keys.push_back(e.key);
    // The lane starts not under pressure, so reading up to the third idle gives three strict
    // pressure and idle pairs.
    EXPECT_EQ(keys, (std::vector<std::string>{pressure, idle, pressure, idle, pressure, idle}));
  }
  // With threshold 5 the loop parks between events and still emits both.
  auto m = build({{"p", 1, LaneConfig(1).with_pressure_threshold(5)}});
  auto probe = std::make_shared<Probe>();
  Events rx = m->queue()->emitter->subscribe();
  m->start();
  std::vector<Receiver> held;
  // Six held commands with concurrency 1 leave at least five pending, which meets the threshold of
  // 5.
  for (int i = 0; i < 6; ++i) held.push_back(submit(*m, "p", cmd("held", probe, {.hold = true})));
  events_until(rx, pressure);
  probe->gate.cancel();
  for (Receiver& r : held) EXPECT_TRUE(outcome(std::move(r)));
  // Once all six finish, the lane is empty while under pressure, and the loop emits p's idle
  // event.
  const std::vector<LaneEvent> after = events_until(rx, idle);
  EXPECT_EQ(after.back().payload.at("lane_id").as_string(), "p");
}

TEST(EventEmitter, SubscribersAndLag) {
  EventEmitter emitter(100);
  const time::SystemClock clock;
  // Events emitted with no subscriber are not delivered to later ones.
  emitter.emit(LaneEvent::create("before", {}, clock));  // nobody listening: dropped
  Events first = emitter.subscribe();
  Events second = emitter.subscribe();
  for (int i = 0; i < 150; ++i) {
    emitter.emit(LaneEvent::create("e", {{"n", i}}, clock));
  }
  auto lagged = run(first.recv());
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, rt::BroadcastErrorKind::lagged);
  // After 150 events the first receiver learns it missed 22. It then reads n = 22 through 149, 128
  // events, the oldest being lost.
  EXPECT_EQ(lagged.error().skipped, 22u);
  for (int i = 22; i < 150; ++i) {
    auto got = run(first.recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.at("n"), json::Value(i));
  }
  // Each subscriber lags on its own, and the second reports the same 22 missed events.
  auto other = run(second.recv());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().skipped, 22u);
}

TEST(Scheduler, LoopEndsWithItsManager) {
  // The managers of earlier tests are gone, so are their loops.
  ASSERT_TRUE(eventually([] { return scheduler::running_loops() == 0; }));
  {
    // An idle loop parks with no timer; dropping its manager still ends it.
    auto idle = build({{"a", 1, LaneConfig(1)}});
    idle->start();
    // After the manager starts, its loop registers itself. The submit below must wake the parked
    // loop for the command to run.
    EXPECT_TRUE(eventually([] { return scheduler::running_loops() == 1; }));
    auto probe = std::make_shared<Probe>();
    Receiver woke = submit(*idle, "a", cmd("woke", probe));
    EXPECT_EQ(outcome(std::move(woke))->as_string(), "woke");
  }
  // Leaving the block drops the idle manager. Its loop ends although it was parked with no timer.
  EXPECT_TRUE(eventually([] { return scheduler::running_loops() == 0; }));
  auto m = build({{"a", 1, LaneConfig(1)}});
  auto probe = std::make_shared<Probe>();
  m->start();
  // A second start() spawns no second loop, which the count of 1 below shows.
  m->start();  // starts nothing more
  EXPECT_TRUE(eventually([] { return scheduler::running_loops() == 1; }));
  // A command that is running when the manager goes still answers.
  Events rx = m->queue()->emitter->subscribe();
  Receiver running = submit(*m, "a", cmd("held", probe, {.hold = true}));
  events_until(rx, event_key::kStarted);
  // With concurrency 1 and "held" running, this command stays pending.
  Receiver waiting = submit(*m, "a", cmd("never", probe));
  m.reset();
  EXPECT_TRUE(eventually([] { return scheduler::running_loops() == 0; }));
  probe->gate.cancel();
  // The running attempt holds its own shared handles, so it still sends its result after the
  // manager and loop are gone.
  EXPECT_EQ(outcome(std::move(running))->as_string(), "held");
  // The pending command was never started, so its sender went with the manager and recv reports a
  // closed channel.
  EXPECT_FALSE(run(waiting.recv()));
}

TEST(Scheduler, AbandonedSubmissionsAndRuns) {
  // A submitting task aborted at any point leaves the queue consistent: the command is queued
  // whole or not at all, and nothing waits for ever.
  for (int k = 0; k < 20; ++k) {
    auto m = build({{"a", 1, LaneConfig(1)}});
    auto probe = std::make_shared<Probe>();
    rt::JoinHandle<Result<Receiver, LaneError>> h = rt::spawn(m->submit("a", cmd("c", probe)));
    // k % 5 yields 0 to 4 times, so the abort lands at different points of the submit.
    for (int i = 0; i < k % 5; ++i) run(rt::yield_now());
    h.abort();
    (void)run(h.join());
    auto stats = run(m->stats());
    EXPECT_LE(stats.total_pending, 1u);
    Events rx = m->queue()->emitter->subscribe();
    m->start();
    // A command that got queued must still run to completion once the loop starts. A dropped one
    // leaves nothing pending.
    if (stats.total_pending == 1) events_until(rx, event_key::kCompleted);
  }
  // A submitter that stops waiting loses only the result.
  auto m = build({{"a", 1, LaneConfig(1)}});
  auto probe = std::make_shared<Probe>();
  Events rx = m->queue()->emitter->subscribe();
  { Receiver dropped = submit(*m, "a", cmd("c", probe)); }
  m->start();
  events_until(rx, event_key::kCompleted);
  // The dropped receiver changes nothing else: the command ran exactly once.
  EXPECT_EQ(probe->runs.load(), 1);
}

}  // namespace
}  // namespace ovrin::lane
