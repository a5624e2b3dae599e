// The session lane queue: lanes and limits from the settings, task ids, the three handler
// modes with their events, the outside-handler protocol and its time limits, statistics.
#include "core/agent/lane_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/runtime/spawn.hpp"
#include "platform/runtime/test_support.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {
namespace {

using namespace std::chrono_literals;
using Receiver = rt::oneshot::Receiver<CommandOutcome>;
using Events = rt::broadcast::Receiver<AgentEvent>;

using rt::testing::run;

// A command whose runs are counted in a counter shared by every Work of one fixture; a run fails
// while its count is at most `failures`, and otherwise returns {"run": count}. For example, with
// the counter at 1, Work(2) fails as run 2 and succeeds as run 3.
class Work final : public SessionCommand {
 public:
  Work(std::shared_ptr<std::atomic<int>> runs, int failures = 0, bool retryable = true,
       std::optional<std::chrono::milliseconds> hang = std::nullopt)
      : runs_(std::move(runs)), failures_(failures), retryable_(retryable), hang_(hang) {}
  // The counter rises before any sleep, so a run that hangs or is dropped is still counted. Tests
  // reset the shared counter with store(0) when they need counts from 1.
  rt::Task<Result<json::Value, GeneralError>> execute() override {
    const int n = ++*runs_;
    if (hang_) co_await rt::sleep(*hang_);
    // The error carries a cause, but the queue's message shows only the top-level "broken", as the
    // retry test expects.
    if (n <= failures_) co_return unexpected(GeneralError("broken", GeneralError("cause")));
    co_return json::Value::object({{"run", n}});
  }
  std::string command_type() const override { return "work"; }
  // The keys are written b before a; the announcement test expects this payload to equal the
  // a-then-b object.
  json::Value payload() const override { return json::Value::object({{"b", 2}, {"a", 1}}); }
  bool retryable() const override { return retryable_; }

 private:
  std::shared_ptr<std::atomic<int>> runs_;
  int failures_;
  bool retryable_;
  std::optional<std::chrono::milliseconds> hang_;
};

// One broadcast channel of capacity 256 feeds both the queue and the test. The queue is built for
// session "abc" and is started before any test submits to it.
struct Fixture {
  rt::broadcast::Sender<AgentEvent> events = rt::broadcast::channel<AgentEvent>(256).first;
  // Subscribed before the queue is created, so every event the queue sends is seen.
  Events rx = events.subscribe();
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  SessionLaneQueueHandle queue;

  explicit Fixture(SessionQueueConfig config = {}) {
    // Construction failure is recorded with EXPECT, because a constructor cannot return early; the
    // queue then stays null and is not started.
    auto made = run(create_session_lane_queue(std::move(config), "abc", events));
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    if (made) queue = *made;
    if (queue) queue->start();
  }
  Receiver submit(SessionLane lane, std::unique_ptr<SessionCommand> c) {
    auto r = run(queue->submit(lane, std::move(c)));
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  std::unique_ptr<SessionCommand> work(int failures = 0, bool retryable = true,
                                       std::optional<std::chrono::milliseconds> hang = {}) {
    return std::make_unique<Work>(runs, failures, retryable, hang);
  }
  // Waits at most 10 s. The outer result is the timeout and the inner one is the receive, which
  // fails on a closed or lagging channel. On failure it returns a default event, so the caller's
  // type check reports the problem.
  AgentEvent next_event() {
    auto got = run(rt::timeout(10s, rx.recv()));
    EXPECT_TRUE(got && *got);
    return got && *got ? std::move(**got) : AgentEvent{};
  }
  // Relies on the queue parking a task before announcing it, so the listing taken right after the
  // Pending event must contain it. It returns an empty task when the id is not listed.
  ExternalTask wait_parked() {
    AgentEvent e = next_event();
    auto* pending = std::get_if<agent_events::ExternalTaskPending>(&e);
    EXPECT_NE(pending, nullptr);
    // Parked before it is announced.
    std::vector<ExternalTask> listed = run(queue->pending_external_tasks());
    for (const ExternalTask& t : listed) {
      if (pending && t.task_id == pending->task_id) return t;
    }
    return {};
  }
};

// Waits at most 20 s; a timeout or a receive that yields nothing becomes the error "no outcome".
rt::Task<CommandOutcome> outcome_of(Receiver rx) {
  auto got = co_await rt::timeout(20s, rx.recv());
  if (!got || !*got) co_return unexpected(GeneralError("no outcome"));
  co_return std::move(**got);
}
CommandOutcome outcome(Receiver rx) { return run(outcome_of(std::move(rx))); }

// Defaults per lane: Control 2, Query 4, Execute 2, Generate 1, all Internal unless the settings
// name a handler. An unset lane answers with the 60000 ms default handler, and metrics are absent
// when not enabled.
TEST(SessionLaneQueue, SetUpFromSettings) {
  SessionQueueConfig config;
  config.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::External, 5000};
  Fixture f(config);
  SessionQueueStats stats = run(f.queue->stats());
  ASSERT_EQ(stats.lanes.size(), 4u);
  struct Row {
    const char* name;
    uint64_t limit;
    TaskHandlerMode mode;
  };
  for (const Row& r : {Row{"Control", 2, TaskHandlerMode::Internal},
                       Row{"Query", 4, TaskHandlerMode::Internal},
                       Row{"Execute", 2, TaskHandlerMode::External},
                       Row{"Generate", 1, TaskHandlerMode::Internal}}) {
    EXPECT_EQ(stats.lanes.at(r.name).max_concurrency, r.limit) << r.name;
    EXPECT_EQ(stats.lanes.at(r.name).handler_mode, r.mode) << r.name;
  }
  EXPECT_EQ(run(f.queue->lane_handler(SessionLane::Query)),
            (LaneHandlerConfig{TaskHandlerMode::Internal, 60000}));
  EXPECT_EQ(run(f.queue->metrics()), std::nullopt);

  // Refusals: a lane limit of 0 and a storage path that cannot be a directory.
  SessionQueueConfig zero;
  // A limit of 0 on a single lane is enough to refuse the whole queue.
  zero.generate_max_concurrency = 0;
  auto refused = run(create_session_lane_queue(zero, "abc", f.events));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Configuration error: concurrency must be at least 1");
  // A regular file at the storage path makes the directory impossible to create.
  const auto file = std::filesystem::temp_directory_path() / "lane-queue-test-file";
  std::ofstream(file) << "x";
  SessionQueueConfig stored;
  stored.storage_path = file;
  auto no_dir = run(create_session_lane_queue(stored, "abc", f.events));
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().message().starts_with("Failed to create storage directory: "));
  std::filesystem::remove(file);
}

// Dead letters and metrics are enabled here; the metrics snapshot starts empty rather than absent.
TEST(SessionLaneQueue, InternalRunsTaskIdsAndRetries) {
  SessionQueueConfig config;
  config.enable_dlq = true;
  config.enable_metrics = true;
  Fixture f(config);
  EXPECT_EQ(run(f.queue->metrics()), MetricsSnapshot{});
  // This is run 1. The next command, Work(2), fails as run 2 and is retried as run 3, which
  // returns {"run": 3}.
  EXPECT_EQ(*outcome(f.submit(SessionLane::Query, f.work())), json::Value::object({{"run", 1}}));
  // Fails once, then the retry 100 ms later succeeds.
  EXPECT_EQ(*outcome(f.submit(SessionLane::Query, f.work(2))), json::Value::object({{"run", 3}}));
  // A command that must not repeat fails once for good, with its top-level message.
  f.runs->store(0);
  // Counter reset: Work(1, false) fails on run 1 and, not being retryable, is dead-lettered after
  // a single attempt.
  CommandOutcome once = outcome(f.submit(SessionLane::Execute, f.work(1, false)));
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "Command execution error: broken");
  EXPECT_EQ(f.runs->load(), 1);
  std::vector<DeadLetter> letters = run(f.queue->dead_letters());
  ASSERT_EQ(letters.size(), 1u);
  // The Execute lane's id in the lane manager is "skill".
  EXPECT_EQ(letters[0].lane_id, "skill");
  EXPECT_EQ(letters[0].attempts, 1u);
  EXPECT_EQ(letters[0].command_type, "work");
  // Task ids count every submission: the hybrid announcement shows the fourth.
  run(f.queue->set_lane_handler(SessionLane::Control, {TaskHandlerMode::Hybrid, 1000}));
  Receiver hybrid = f.submit(SessionLane::Control, f.work());
  AgentEvent first = f.next_event();
  auto* pending = std::get_if<agent_events::ExternalTaskPending>(&first);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->task_id, "abc-4");
  EXPECT_EQ(pending->session_id, "abc");
  EXPECT_EQ(pending->lane, SessionLane::Control);
  EXPECT_EQ(pending->payload, json::Value::object({{"a", 1}, {"b", 2}}));
  // A hybrid task is announced but runs here, so it is never in the parked list.
  EXPECT_TRUE(run(f.queue->pending_external_tasks()).empty());  // announced, never parked
  EXPECT_TRUE(outcome(std::move(hybrid)));
  AgentEvent second = f.next_event();
  auto* completed = std::get_if<agent_events::ExternalTaskCompleted>(&second);
  ASSERT_NE(completed, nullptr);
  EXPECT_TRUE(completed->success);
  // False because a hybrid task was never parked.
  EXPECT_FALSE(run(f.queue->complete_external_task("abc-4", {})));
}

TEST(SessionLaneQueue, HybridFailureReportsFalse) {
  Fixture f;
  run(f.queue->set_lane_handler(SessionLane::Query, {TaskHandlerMode::Hybrid, 1000}));
  // Fails on its first run and may not retry, so the announced task ends with success false.
  Receiver r = f.submit(SessionLane::Query, f.work(99, false));
  (void)f.next_event();
  AgentEvent done = f.next_event();
  EXPECT_FALSE(std::get<agent_events::ExternalTaskCompleted>(done).success);
  EXPECT_FALSE(outcome(std::move(r)));
}

// On an External lane the command never runs here. The answer given to complete_external_task
// becomes the outcome. A failed answer without text becomes "External task failed", under the
// execution-error prefix.
TEST(SessionLaneQueue, ExternalRoundTripsAndFailures) {
  Fixture f;
  run(f.queue->set_lane_handler(SessionLane::Execute, {TaskHandlerMode::External, 60000}));
  struct Case {
    const char* name;
    ExternalTaskResult answer;
    std::optional<json::Value> value;
    std::string error;
  };
  const Case cases[] = {
      {"success", {true, json::Value::object({{"ok", true}}), std::nullopt},
       json::Value::object({{"ok", true}}), ""},
      {"failure without text", {false, json::Value(), std::nullopt}, std::nullopt,
       "Command execution error: External task failed"},
  };
  for (const auto& c : cases) {
    Receiver r = f.submit(SessionLane::Execute, f.work(0, false));
    ExternalTask task = f.wait_parked();
    EXPECT_EQ(task.command_type, "work") << c.name;
    EXPECT_EQ(task.timeout_ms, 60000u);
    // Exactly one task is parked, since each case completes its task before the next submission.
    EXPECT_EQ(run(f.queue->stats()).external_pending, 1u);
    ASSERT_TRUE(run(f.queue->complete_external_task(task.task_id, c.answer))) << c.name;
    AgentEvent done = f.next_event();
    EXPECT_EQ(std::get<agent_events::ExternalTaskCompleted>(done).success, c.answer.success);
    // A second completion of the same id is refused; only the first answer counts.
    EXPECT_FALSE(run(f.queue->complete_external_task(task.task_id, c.answer)));  // once only
    CommandOutcome got = outcome(std::move(r));
    if (c.value) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_TRUE(run(f.queue->pending_external_tasks()).empty());
  }
  EXPECT_EQ(f.runs->load(), 0);  // an external lane never runs the command here

  // A failed answer on a command that may retry: parked again under the same id.
  Receiver again = f.submit(SessionLane::Execute, f.work());
  ExternalTask first = f.wait_parked();
  ASSERT_TRUE(run(f.queue->complete_external_task(first.task_id, {false, {}, "nope"})));
  (void)f.next_event();
  ExternalTask second = f.wait_parked();
  EXPECT_EQ(second.task_id, first.task_id);
  ASSERT_TRUE(run(f.queue->complete_external_task(second.task_id,
                                                  {true, json::Value("fine"), std::nullopt})));
  EXPECT_EQ(*outcome(std::move(again)), json::Value("fine"));
}

// Each case builds its own queue. After a time-out the task is neither listed nor counted, and a
// late completion returns false.
TEST(SessionLaneQueue, ExternalTimeLimits) {
  // The handler's own limit, and a lane limit shorter than the handler's: both leave no entry.
  struct Case {
    const char* name;
    std::optional<uint64_t> lane_ms;
    uint64_t handler_ms;
    std::string error;
  };
  const Case cases[] = {
      {"handler limit", std::nullopt, 30, "Command timed out after 30ms"},
      {"handler limit 0", std::nullopt, 0, "Command timed out after 0ns"},
      {"lane limit first", 30, 60000, "Command timed out after 30ms"},
  };
  for (const auto& c : cases) {
    SessionQueueConfig config;
    // The lane-wide limit; when it is unset, only the handler's limit applies.
    config.default_timeout_ms = c.lane_ms;
    config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, c.handler_ms};
    Fixture f(config);
    Receiver r = f.submit(SessionLane::Query, f.work(0, false));
    ExternalTask task = f.wait_parked();
    CommandOutcome got = outcome(std::move(r));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_TRUE(run(f.queue->pending_external_tasks()).empty()) << c.name;
    EXPECT_EQ(run(f.queue->stats()).external_pending, 0u);
    EXPECT_FALSE(run(f.queue->complete_external_task(task.task_id, {}))) << c.name;
  }
}

// Handler limits cycle through 0 to 3 ms, so the completion and the time-out race. Either the
// answer i arrives with the completion returning true, or the outcome is a time-out; the listing
// is empty in both cases.
TEST(SessionLaneQueue, CompletionsAroundTheDeadline) {
  // Whichever wins, the run settles once and a completion is true only while the task is parked.
  for (int i = 0; i < 20; ++i) {
    SessionQueueConfig config;
    config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External,
                                                static_cast<uint64_t>(i % 4)};
    Fixture f(config);
    Receiver r = f.submit(SessionLane::Query, f.work(0, false));
    ExternalTask task = f.wait_parked();
    const bool completed =
        run(f.queue->complete_external_task(task.task_id, {true, json::Value(i), std::nullopt}));
    CommandOutcome got = outcome(std::move(r));
    if (got) {
      EXPECT_TRUE(completed);
      EXPECT_EQ(*got, json::Value(i));
    } else {
      EXPECT_TRUE(got.error().message().starts_with("Command timed out after"));
    }
    EXPECT_TRUE(run(f.queue->pending_external_tasks()).empty());
  }
}

TEST(SessionLaneQueue, LongestHandlerLimitSaturates) {
  SessionQueueConfig config;
  // The largest limit is kept as given in the parked task and still lets a completion through.
  config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, UINT64_MAX};
  Fixture f(config);
  Receiver r = f.submit(SessionLane::Query, f.work(0, false));
  ExternalTask task = f.wait_parked();
  EXPECT_EQ(task.timeout_ms, UINT64_MAX);
  ASSERT_TRUE(run(f.queue->complete_external_task(task.task_id, {true, json::Value(1), {}})));
  EXPECT_EQ(*outcome(std::move(r)), json::Value(1));
}

// The fixture, and with it the queue, is dropped while the task is parked with a 600000 ms limit.
// Only the receiver outlives it.
TEST(SessionLaneQueue, DroppedQueueEndsParkedRuns) {
  std::optional<Receiver> parked;
  {
    SessionQueueConfig config;
    config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 600000};
    Fixture f(config);
    // Work() is retryable.
    parked.emplace(f.submit(SessionLane::Query, f.work()));
    (void)f.wait_parked();
  }
  // The run ends at once, well within the handler's limit; its retry has no scheduler left, so
  // the answer is the closed channel either way.
  CommandOutcome got = outcome(std::move(*parked));
  ASSERT_FALSE(got);
  // The error has to end with "Channel closed", not be a time-out.
  EXPECT_TRUE(got.error().message().ends_with("Channel closed")) << got.error().message();
}

}  // namespace
}  // namespace ovrin::code
