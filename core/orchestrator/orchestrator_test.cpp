/*
 * Tests the orchestrator in placeholder mode and with a fake child-session factory whose children
 * the test drives by feeding events and closing their feed. The tests cover ids and the
 * concurrency limit, the translation of child events into orchestrator events, failures and closed
 * streams, the event frames of pause, resume and cancel, the pause gate inside the hook executor,
 * and event streams that replay, skip or push back events. run waits for a task's result;
 * eventually retries a condition until it holds.
 */
#include "core/orchestrator/orchestrator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json/codec.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using rt::testing::eventually;
using rt::testing::run;

// A child session whose events the test feeds; its run ends when the feed is closed or the
// runner cancels it.
class FakeChild final : public ChildSession {
 public:
  // Keeps the request so tests can check what the orchestrator asked for and reach its hook
  // executor.
  explicit FakeChild(ChildSessionRequest request) : request(std::move(request)) {}

  rt::Task<Result<ChildRun, CodeError>> stream(std::string prompt) override {
    // Room for 4096 events, more than any test feeds, so feeding does not wait on a slow reader.
    auto [tx, rx] = rt::mpsc::channel<AgentEvent>(4096);
    {
      std::lock_guard lock(mu_);
      prompt_ = std::move(prompt);
      // The sender is stored under the mutex because the runner calls stream and cancel while the
      // test thread calls feed and close.
      tx_ = std::move(tx);
    }
    streamed = true;
    // The done task ends at once, so the run lasts only as long as the event feed stays open.
    ChildRun started{std::move(rx), rt::spawn(nothing())};
    co_return started;
  }
  // Cancelling closes the feed, which is how the runner's event receive comes to an end.
  rt::Task<void> cancel() override {
    cancelled = true;
    close();
    co_return;
  }
  // Always reports the one task "ext-1", and completion succeeds only for that id, so the tests
  // can tell a reached session from a missing one.
  rt::Task<std::vector<ExternalTask>> pending_external_tasks() override {
    ExternalTask t;
    t.task_id = "ext-1";
    co_return std::vector<ExternalTask>{t};
  }
  rt::Task<bool> complete_external_task(std::string task_id, bool, json::Value,
                                        std::optional<std::string>) override {
    co_return task_id == "ext-1";
  }

  // The sender is copied under the lock and used outside it, so a concurrent close neither blocks
  // on a pending send nor is blocked by one.
  void feed(AgentEvent e) {
    std::optional<rt::mpsc::Sender<AgentEvent>> tx;
    {
      std::lock_guard lock(mu_);
      tx = tx_;
    }
    ASSERT_TRUE(tx);
    ASSERT_TRUE(run(tx->send(std::move(e))));
  }
  // Dropping the stored sender closes the channel once no copy made by feed is still alive.
  void close() {
    std::lock_guard lock(mu_);
    tx_.reset();
  }
  // What the child's loop does before a model call: passes the hook, then asks.
  rt::Task<void> model_call() {
    entered_hook = true;
    HookEvent e = hook_events::GenerateStart{"s", "p", std::nullopt, "", "", {}};
    (void)co_await request.hook_executor->fire(e);
    ++requests;
  }

  ChildSessionRequest request;
  std::atomic<bool> streamed{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> entered_hook{false};
  std::atomic<int> requests{0};

 private:
  // A task that ends immediately, used as the run's done handle.
  static rt::Task<void> nothing() { co_return; }
  std::mutex mu_;
  std::string prompt_;
  std::optional<rt::mpsc::Sender<AgentEvent>> tx_;
};

class FakeAgent final : public ChildSessionFactory {
 public:
  // fail_open makes every open fail; hold_open makes open yield until the flag is cleared, which
  // lets a test pause a sub-agent before its child exists.
  rt::Task<Result<ChildSessionHandle, CodeError>> open(ChildSessionRequest request) const override {
    if (fail_open) co_return unexpected(CodeError::session("no session"));
    if (hold_open) {
      while (hold_open->load()) co_await rt::yield_now();
    }
    auto child = std::make_shared<FakeChild>(std::move(request));
    std::lock_guard lock(mu_);
    children_.push_back(child);
    co_return child;
  }
  std::shared_ptr<FakeChild> child(std::size_t i) const {
    std::lock_guard lock(mu_);
    return i < children_.size() ? children_[i] : nullptr;
  }
  // Waits until child i exists and its run has started, so events fed to it reach a runner that is
  // listening.
  std::shared_ptr<FakeChild> wait_child(std::size_t i) const {
    std::shared_ptr<FakeChild> c;
    EXPECT_TRUE(eventually([&] { return (c = child(i)) && c->streamed; }));
    return c;
  }

  bool fail_open = false;
  std::shared_ptr<std::atomic<bool>> hold_open;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<FakeChild>> children_;
};

// Stops early if the stream ends before n events.
std::vector<OrchestratorEvent> take(SubAgentEventStream& s, std::size_t n) {
  std::vector<OrchestratorEvent> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = run(s.recv());
    if (!e) break;
    out.push_back(std::move(*e));
  }
  return out;
}

std::vector<std::string> tags(const std::vector<OrchestratorEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.event_type());
  return out;
}

// The events of a finished sub-agent, from its history.
std::vector<OrchestratorEvent> history_of(const SubAgentHandle& h, std::size_t n) {
  SubAgentEventStream s = h.events();
  return take(s, n);
}

// The kept events of a finished sub-agent, through its completion.
std::vector<OrchestratorEvent> history_until_end(const SubAgentHandle& h) {
  SubAgentEventStream s = h.events();
  std::vector<OrchestratorEvent> out;
  for (;;) {
    auto e = run(s.recv());
    if (!e) break;
    out.push_back(std::move(*e));
    if (out.back().event_type() == "sub_agent_completed") break;
  }
  return out;
}

// Folds success and failure into one string so both compare with one EXPECT_EQ.
std::string wait_text(const SubAgentHandle& h) {
  auto r = run(h.wait());
  return r ? *r : "error: " + r.error().to_string();
}

// Placeholder mode with no factory: the run plays scripted steps and returns a fixed text built
// from the id and the agent type.
TEST(Orchestrator, PlaceholderRunPlaysFiveStepsAndCompletes) {
  AgentOrchestrator o;
  SubAgentHandle h = run(o.spawn_subagent(SubAgentConfig::make("explore", "look"))).value();
  EXPECT_EQ(h.id(), "subagent-1");
  EXPECT_EQ(wait_text(h), "Placeholder result for SubAgent subagent-1 (explore)");

  // 14 events: start, a change to Running, five pairs of tool start and progress, a final state
  // change and completion, that is 2 + 10 + 2. Index 11 is the fifth progress event (2 + 2×4 + 1).
  std::vector<OrchestratorEvent> events = history_of(h, 14);
  std::vector<std::string> expected = {"sub_agent_started", "sub_agent_state_changed"};
  for (int i = 0; i < 5; ++i) {
    expected.push_back("tool_execution_started");
    expected.push_back("sub_agent_progress");
  }
  expected.push_back("sub_agent_state_changed");
  expected.push_back("sub_agent_completed");
  EXPECT_EQ(tags(events), expected);
  EXPECT_EQ(std::get<orchestrator::SubAgentProgress>(events[11]).message, "Step 5/5 completed");
  EXPECT_EQ(std::get<orchestrator::ToolExecutionStarted>(events[2]).tool_id, "tool-1");
  EXPECT_FALSE(std::get<orchestrator::SubAgentCompleted>(events[13]).token_usage);
  EXPECT_EQ(o.active_count(), 0u);
  EXPECT_TRUE(o.get_active_activities().empty());
  EXPECT_TRUE(std::holds_alternative<state::Completed>(o.get_all_states().at("subagent-1")));

  // The runner has ended: its control channel is gone.
  auto late = run(o.send_control("subagent-1", signal::Pause{}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "Failed to send control signal: channel closed");
  auto unknown = run(o.send_control("subagent-9", signal::Pause{}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "SubAgent 'subagent-9' not found");
}

// The received / state change / applied frame of one signal, from the event list.
void expect_frame(const std::vector<OrchestratorEvent>& events, std::size_t at,
                  const std::string& new_state, bool success) {
  ASSERT_GT(events.size(), at + 2);
  EXPECT_EQ(events[at].event_type(), "control_signal_received");
  EXPECT_EQ(events[at + 1].event_type(), "sub_agent_state_changed");
  EXPECT_EQ(std::get<orchestrator::SubAgentStateChanged>(events[at + 1]).new_state.debug_text(),
            new_state);
  const auto& applied = std::get<orchestrator::ControlSignalApplied>(events[at + 2]);
  EXPECT_EQ(applied.success, success);
}

std::size_t index_of(const std::vector<OrchestratorEvent>& events, std::string_view tag,
                     std::size_t from = 0) {
  for (std::size_t i = from; i < events.size(); ++i)
    if (events[i].event_type() == tag) return i;
  return events.size();
}

// Signals go both through the orchestrator and straight through the handle; each one must show up
// as a frame in the sub-agent's history.
TEST(Orchestrator, PauseResumeAndCancelAreFramedInPlaceholderMode) {
  AgentOrchestrator o;
  SubAgentHandle h = run(o.spawn_subagent(SubAgentConfig::make("plan", "p"))).value();
  ASSERT_TRUE(run(o.send_control(h.id(), signal::Pause{})));
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<activity::WaitingForControl>(h.activity()); }));
  EXPECT_EQ(std::get<activity::WaitingForControl>(h.activity()).reason, "Paused by orchestrator");
  ASSERT_TRUE(run(h.resume()));
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<state::Running>(h.state()); }));
  ASSERT_TRUE(run(h.pause()));
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<state::Paused>(h.state()); }));
  ASSERT_TRUE(run(h.cancel()));
  auto waited = run(h.wait());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().to_string(), "SubAgent was cancelled");

  std::vector<OrchestratorEvent> events = history_until_end(h);
  std::size_t first = index_of(events, "control_signal_received");
  expect_frame(events, first, "Paused", true);
  expect_frame(events, index_of(events, "control_signal_received", first + 1), "Running", true);
  // The frames run pause, resume, pause, cancel; searching twice past the resume frame reaches the
  // cancel frame.
  std::size_t cancel = index_of(events, "control_signal_received",
                                index_of(events, "control_signal_received", first + 4) + 1);
  expect_frame(events, cancel, "Cancelled", false);
  EXPECT_EQ(std::get<orchestrator::ControlSignalApplied>(events[cancel + 2]).error,
            "Cancelled by orchestrator");
  // Received, state change, applied, then completion: nothing comes after the cancel frame.
  ASSERT_EQ(events.size(), cancel + 4);  // no change to Error follows
  const auto& done = std::get<orchestrator::SubAgentCompleted>(events.back());
  EXPECT_EQ(std::make_pair(done.success, done.output),
            std::make_pair(false, std::string("Cancelled by orchestrator")));
  EXPECT_TRUE(std::holds_alternative<state::Cancelled>(h.state()));
}

// Spawns 50 agent-backed sub-agents to reach the limit, then frees one place by cancelling one of
// them.
TEST(Orchestrator, IdsRunOnAndTheLimitHoldsAtFifty) {
  auto agent = std::make_shared<FakeAgent>();
  AgentOrchestrator o(agent);
  std::vector<SubAgentHandle> handles;
  for (int i = 0; i < 50; ++i)
    handles.push_back(run(o.spawn_subagent(SubAgentConfig::make("general", "x"))).value());
  EXPECT_EQ(handles.front().id(), "subagent-1");
  EXPECT_EQ(handles.back().id(), "subagent-50");
  auto refused = run(o.spawn_subagent(SubAgentConfig::make("general", "x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Maximum concurrent subagents (50) reached");

  // Waits until every child has started streaming, so the cancel below reaches a running child.
  for (std::size_t i = 0; i < 50; ++i) agent->wait_child(i);
  ASSERT_TRUE(run(handles[0].cancel()));
  ASSERT_FALSE(run(handles[0].wait()));
  // One place is free again and the id keeps counting, while the list still holds all 51, the
  // cancelled one included.
  SubAgentHandle next = run(o.spawn_subagent(SubAgentConfig::make("general", "x"))).value();
  EXPECT_EQ(next.id(), "subagent-51");
  EXPECT_EQ(o.list_subagents().size(), 51u);

  // Closing every feed ends all the runs, so wait_all can return.
  for (std::size_t i = 0; i <= 50; ++i) agent->wait_child(i)->close();
  run(o.wait_all());
  EXPECT_EQ(o.active_count(), 0u);
}

// Feeds a child a script of agent events and checks the translated events and the request the
// child was opened with.
TEST(Orchestrator, ChildEventsAreTranslated) {
  auto agent = std::make_shared<FakeAgent>();
  AgentOrchestrator o(agent);
  SubAgentConfig config = SubAgentConfig::make("explore", "find");
  // The step limit is passed to the child as its tool-round limit and later reported as the
  // progress total.
  config.max_steps = 4;
  SubAgentHandle h = run(o.spawn_subagent(config)).value();
  std::shared_ptr<FakeChild> child = agent->wait_child(0);
  EXPECT_TRUE(child->request.definition);  // a built-in definition
  EXPECT_EQ(child->request.max_tool_rounds, 4u);
  // No permission checker is set unless the config supplies one.
  EXPECT_FALSE(child->request.permission_checker);

  using namespace agent_events;
  child->feed(TurnStart{1});
  child->feed(ToolStart{"A", "read"});
  child->feed(ToolInputDelta{"{\"file_path\":"});
  child->feed(ToolInputDelta{"\"a.txt\"}"});
  child->feed(ToolStart{"B", "bash"});
  child->feed(ToolInputDelta{"  not json "});
  child->feed(ToolEnd{"A", "read", "text", 0, std::nullopt});
  child->feed(ToolEnd{"B", "bash", "out", 2, std::nullopt});
  child->feed(TextDelta{"partial "});
  child->feed(AgentEnd{"final", {}, std::nullopt});
  EXPECT_EQ(wait_text(h), "final");

  std::vector<OrchestratorEvent> events = history_of(h, 14);
  EXPECT_EQ(tags(events),
            (std::vector<std::string>{
                "sub_agent_started", "sub_agent_state_changed", "sub_agent_internal_event",
                "sub_agent_internal_event", "sub_agent_internal_event", "tool_execution_started",
                "sub_agent_internal_event", "tool_execution_completed", "sub_agent_progress",
                "tool_execution_started", "tool_execution_completed", "sub_agent_progress",
                "sub_agent_internal_event", "sub_agent_state_changed"}));
  const auto& a = std::get<orchestrator::ToolExecutionStarted>(events[5]);
  // A tool's arguments are its input deltas joined and parsed: A's two pieces form an object.
  EXPECT_EQ(a.args, json::Value::object({{"file_path", "a.txt"}}));
  const auto& b = std::get<orchestrator::ToolExecutionStarted>(events[9]);
  // B's input is not JSON, so it is kept as a string with the surrounding spaces trimmed.
  EXPECT_EQ(b.args, json::Value("not json"));
  const auto& b_done = std::get<orchestrator::ToolExecutionCompleted>(events[10]);
  EXPECT_EQ(b_done.tool_id, "B");
  EXPECT_EQ(b_done.exit_code, 2);
  EXPECT_GE(b_done.duration_ms, 1u);
  EXPECT_EQ(std::get<orchestrator::SubAgentProgress>(events[11]).total_steps, 4u);
  // A normal end drops the child session.
  EXPECT_TRUE(run(o.pending_external_tasks_for(h.id())).empty());
  // Input of only whitespace gives a null value.
  EXPECT_EQ(tool_input_value("   "), json::Value());
}

// The sub-agent's wait result for three ways a child run can end without an end event.
TEST(Orchestrator, ChildFailuresAndClosedStreams) {
  struct Case {
    std::string name;
    bool fail_open;
    std::optional<std::string> error_event;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"open fails", true, std::nullopt, "error: SubAgent error: Session error: no session"},
      {"error event", false, "boom", "error: SubAgent error: Agent error: boom"},
      {"closed without end", false, std::nullopt, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = std::make_shared<FakeAgent>();
    agent->fail_open = c.fail_open;
    AgentOrchestrator o(agent);
    // "nobody" names no definition, so the child is opened as a plain session rather than failing
    // the spawn.
    SubAgentHandle h = run(o.spawn_subagent(SubAgentConfig::make("nobody", "x"))).value();
    if (!c.fail_open) {
      std::shared_ptr<FakeChild> child = agent->wait_child(0);
      EXPECT_FALSE(child->request.definition);  // unknown type: a plain session
      child->feed(agent_events::TextDelta{"a"});
      child->feed(agent_events::TextDelta{"b"});
      if (c.error_event) {
        child->feed(agent_events::Error{*c.error_event});
      } else {
        child->close();
      }
    }
    EXPECT_EQ(wait_text(h), c.expected);
  }
}

// A cancelled run keeps its child session, so its external tasks are still reachable by sub-agent
// id.
TEST(Orchestrator, CancelStopsAQuietChildAndKeepsItsSession) {
  auto agent = std::make_shared<FakeAgent>();
  AgentOrchestrator o(agent);
  SubAgentHandle h = run(o.spawn_subagent(SubAgentConfig::make("general", "x"))).value();
  std::shared_ptr<FakeChild> child = agent->wait_child(0);
  ASSERT_TRUE(run(o.send_control(h.id(), signal::Cancel{})));
  ASSERT_FALSE(run(h.wait()));
  EXPECT_TRUE(child->cancelled);
  EXPECT_EQ(run(o.pending_external_tasks_for(h.id())).size(), 1u);
  EXPECT_TRUE(run(o.complete_external_task(h.id(), "ext-1", true, json::Value(), std::nullopt)));
  // An id with no kept session answers false without reaching any child.
  EXPECT_FALSE(run(o.complete_external_task("subagent-7", "ext-1", true, json::Value(), std::nullopt)));
}

// Pauses once before the run starts and once while it runs, and checks that no model request
// passes the pause.
TEST(Orchestrator, PausedChildMakesNoRequestUntilResumed) {
  auto agent = std::make_shared<FakeAgent>();
  // Opening is held back so the pause below lands before the child session exists.
  agent->hold_open = std::make_shared<std::atomic<bool>>(true);
  AgentOrchestrator o(agent);
  SubAgentHandle h = run(o.spawn_subagent(SubAgentConfig::make("general", "x"))).value();
  ASSERT_TRUE(run(h.pause()));
  *agent->hold_open = false;
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<state::Paused>(h.state()); }));
  ASSERT_TRUE(eventually([&] { return agent->child(0) != nullptr; }));
  // Paused before its run started: the run does not start.
  ASSERT_TRUE(eventually([&] {
    return std::holds_alternative<activity::WaitingForControl>(h.activity());
  }));
  // The child was opened while paused, but its run has not been started.
  EXPECT_FALSE(agent->child(0)->streamed);
  ASSERT_TRUE(run(h.resume()));
  std::shared_ptr<FakeChild> child = agent->wait_child(0);

  // Paused while running: the next model call waits at the gate.
  ASSERT_TRUE(run(h.pause()));
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<state::Paused>(h.state()); }));
  // Runs what the child does before a model call in its own task, so the test can watch it stop at
  // the gate.
  rt::JoinHandle<void> call = rt::spawn(child->model_call());
  ASSERT_TRUE(eventually([&] { return child->entered_hook.load(); }));
  EXPECT_EQ(child->requests.load(), 0);
  ASSERT_TRUE(run(h.resume()));
  ASSERT_TRUE(eventually([&] { return child->requests.load() == 1; }));
  ASSERT_TRUE(run(call.join()));
  child->close();
  // A run closed without any text gives an empty result.
  EXPECT_EQ(wait_text(h), "");
}

// Signals that change nothing in the child are still framed, with applied reporting no success.
TEST(Orchestrator, SignalsThatLeaveTheChildAloneReportNoSuccess) {
  auto agent = std::make_shared<FakeAgent>();
  AgentOrchestrator o(agent);
  SubAgentHandle h = run(o.spawn_subagent(SubAgentConfig::make("general", "x"))).value();
  std::shared_ptr<FakeChild> child = agent->wait_child(0);
  // The step limit of 7 sent here is reported as the progress total, even though the applied event
  // reports no success.
  ASSERT_TRUE(run(h.send_control(signal::AdjustParams{7, std::nullopt})));
  ASSERT_TRUE(run(h.send_control(signal::InjectPrompt{"more"})));
  child->feed(agent_events::ToolEnd{"t", "read", "", 0, std::nullopt});
  child->close();
  ASSERT_TRUE(run(h.wait()));
  std::vector<OrchestratorEvent> events = history_until_end(h);
  std::size_t adjust = index_of(events, "control_signal_applied");
  ASSERT_LT(adjust, events.size());
  EXPECT_FALSE(std::get<orchestrator::ControlSignalApplied>(events[adjust]).success);
  std::size_t progress = index_of(events, "sub_agent_progress");
  ASSERT_LT(progress, events.size());
  EXPECT_EQ(std::get<orchestrator::SubAgentProgress>(events[progress]).total_steps, 7u);
}

// try_recv never waits and returns nothing once no event is at hand; unread puts an event back in
// front of the stream.
TEST(Orchestrator, TryRecvTakesWhatIsAtHandInOrderAndUnreadPutsItBack) {
  auto agent = std::make_shared<FakeAgent>();
  AgentOrchestrator o(agent);
  SubAgentHandle h = run(o.spawn_subagent(SubAgentConfig::make("general", "x"))).value();
  std::shared_ptr<FakeChild> child = agent->wait_child(0);
  SubAgentEventStream s = h.events();
  std::vector<OrchestratorEvent> kept;
  while (auto e = s.try_recv()) kept.push_back(std::move(*e));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front().event_type(), "sub_agent_started");
  child->feed(agent_events::TextDelta{"x"});
  child->close();
  ASSERT_TRUE(run(h.wait()));
  std::vector<OrchestratorEvent> live;
  while (auto e = s.try_recv()) live.push_back(std::move(*e));
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back().event_type(), "sub_agent_completed");
  // The completion event is pushed back, so the next receive returns it and the stream then holds
  // nothing more.
  s.unread(live.back());
  EXPECT_EQ(run(s.recv())->event_type(), "sub_agent_completed");
  EXPECT_FALSE(s.try_recv());
  // A fresh stream replays the same history a blocking receive would.
  SubAgentEventStream again = h.events();
  EXPECT_EQ(again.try_recv()->event_type(), "sub_agent_started");
}

// More events than the history keeps; readers that keep up see each event once, and readers that
// fall behind lose the oldest.
TEST(Orchestrator, HistoryKeepsTheNewestAndStreamsSeeEveryEventOnce) {
  auto agent = std::make_shared<FakeAgent>();
  AgentOrchestrator o(agent);
  SubAgentHandle h = run(o.spawn_subagent(SubAgentConfig::make("general", "x"))).value();
  std::shared_ptr<FakeChild> child = agent->wait_child(0);
  SubAgentEventStream first = h.events();
  SubAgentEventStream second = h.events();
  SubAgentEventStream lagging = h.events();
  // 1100 deltas, more events than the history limit, so the start event is dropped from the kept
  // history.
  const int deltas = 1100;
  for (int i = 0; i < deltas; ++i) {
    child->feed(agent_events::TextDelta{"x"});
    if (i < 200) {
      // Two readers keep up with the first 200 events; each sees every one of them once.
      for (SubAgentEventStream* s : {&first, &second}) {
        auto e = run(s->recv());
        ASSERT_TRUE(e);
        (void)e;
      }
    }
  }
  child->close();
  ASSERT_TRUE(run(h.wait()));
  SubAgentEventStream late = h.events();
  std::vector<OrchestratorEvent> late_events;
  // A stream opened after the end replays exactly the kept history, which no longer starts with
  // the start event and ends with completion.
  for (std::size_t i = 0; i < kSubAgentHistoryLimit; ++i) late_events.push_back(*run(late.recv()));
  EXPECT_NE(late_events.front().event_type(), "sub_agent_started");
  EXPECT_EQ(late_events.back().event_type(), "sub_agent_completed");

  // The lagging stream skips what it missed and ends with the newest events.
  std::vector<OrchestratorEvent> got;
  for (;;) {
    auto e = run(lagging.recv());
    ASSERT_TRUE(e);
    got.push_back(*e);
    if (e->event_type() == "sub_agent_completed") break;
  }
  // The lagging stream saw the start event before it fell behind, then skipped what it missed, so
  // it gets fewer events than were fed.
  EXPECT_LT(got.size(), static_cast<std::size_t>(deltas));
  EXPECT_EQ(got.front().event_type(), "sub_agent_started");
}

}  // namespace
}  // namespace ovrin::code
