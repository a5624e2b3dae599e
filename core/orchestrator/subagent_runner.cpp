/*
 * Drives one sub-agent from start to final state. execute marks it Running and then runs either a
 * child session opened through the factory or a five-step placeholder. At the end it records
 * Completed or Error and emits SubAgentCompleted. Between child events the runner stops at control
 * points: there it drains queued control signals, applies them to the cells and to the PauseGate
 * that the child uses as its hook executor, and holds while Paused. Child events become
 * orchestrator events. A tool's start is held back in pending_ until its input is complete, and
 * announced_ keeps start times so that ToolEnd can report a duration. SubAgentSessions maps
 * sub-agent ids to their open child sessions.
 */
#include "core/orchestrator/subagent_runner.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <utility>
#include <variant>

#include "core/orchestrator/agent_registry.hpp"
#include "core/orchestrator/internal_error.hpp"
#include "core/permissions/permission.hpp"
#include "platform/json/reader.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

// Overwrites any session already stored under the same id.
void SubAgentSessions::put(const std::string& id, ChildSessionHandle session) {
  std::lock_guard lock(mu_);
  sessions_[id] = std::move(session);
}

void SubAgentSessions::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

ChildSessionHandle SubAgentSessions::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // A missing id gives nullptr, not an error.
  return it == sessions_.end() ? nullptr : it->second;
}

// Blank input gives a default Value. Input that parses as JSON gives the parsed value. Anything
// else gives the trimmed text as a string. For example, " {"a":1} " becomes an object, and "ls
// -la" becomes the string "ls -la".
json::Value tool_input_value(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return json::Value();
  if (auto parsed = json::parse(trimmed)) return std::move(*parsed);
  return json::Value(std::string(trimmed));
}

namespace {

using Clock = std::chrono::steady_clock;
using RunResult = Result<std::string, CodeError>;

// The retry interval both for the gate's pause loop and for control points during a child run.
constexpr auto kAgentPausePoll = std::chrono::milliseconds(50);
constexpr auto kPlaceholderPoll = std::chrono::milliseconds(100);
// The upper bound on announced_. Without it, tools that never end would make the map grow without
// limit.
constexpr std::size_t kStartedToolsKept = 1024;
// The error text reported for signals that only change run_.config. The child session has already
// been opened from that config.
constexpr std::string_view kNotAppliedToChild = "The running sub-agent is not changed";

CodeError cancelled_error() { return internal_error(std::string(kCancelledByOrchestrator)); }

uint64_t millis_since(Clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
}

// Holds the child before its next model call or tool call while the sub-agent is paused; the
// child session's hook executor.
class PauseGate final : public HookExecutor {
 public:
  void set_paused(bool paused) { paused_.store(paused); }
  // Lets every waiter through for good.
  void open_for_good() { released_.store(true); }

  rt::Task<HookResult> fire(const HookEvent& event) const override {
    // Only GenerateStart and PreToolUse wait. The loop checks again every 50 ms, and released_
    // overrides paused_ so that stop_child can let a paused child reach its cancellation.
    switch (event.event_type()) {
      case HookEventType::GenerateStart:
      case HookEventType::PreToolUse:
        while (paused_.load() && !released_.load()) co_await rt::sleep(kAgentPausePoll);
        break;
      case HookEventType::PostToolUse:
      case HookEventType::GenerateEnd:
      case HookEventType::SessionStart:
      case HookEventType::SessionEnd:
      case HookEventType::SkillLoad:
      case HookEventType::SkillUnload:
      case HookEventType::PrePrompt:
      case HookEventType::PostResponse:
      case HookEventType::OnError:
        break;
    }
    co_return HookResult::continue_();
  }
  std::string debug_text() const override { return "PauseGate"; }

 private:
  std::atomic<bool> paused_{false};
  std::atomic<bool> released_{false};
};

// A tool whose start has been seen but not yet announced. Its input is built up from
// ToolInputDelta events.
struct PendingTool {
  std::string tool_id;
  std::string tool_name;
  std::string input;
  Clock::time_point started_at;
};

class Runner {
 public:
  explicit Runner(SubAgentRun run) : run_(std::move(run)) {}

  rt::Task<RunResult> execute();

 private:
  const std::string& id() const { return run_.id; }
  void emit(OrchestratorEvent e) { run_.cells->emit(std::move(e)); }
  bool is_cancelled() const {
    // Control signals write state into the cells, so these checks see a Pause or Cancel applied by
    // any drain.
    return std::holds_alternative<state::Cancelled>(run_.cells->state());
  }
  bool is_paused() const { return std::holds_alternative<state::Paused>(run_.cells->state()); }

  Result<void, CodeError> handle_control_signal(ControlSignal signal);
  Result<void, CodeError> drain_control();
  // Drains, then holds while paused. Errors end the run.
  rt::Task<Result<void, CodeError>> control_point(std::chrono::milliseconds poll);

  rt::Task<RunResult> placeholder_run();
  rt::Task<RunResult> agent_run(ChildSessionFactoryHandle agent);
  // One child event; true when the run ends normally with it.
  bool handle_event(AgentEvent event);
  void flush_pending();
  Clock::time_point take_start(const std::string& tool_id);
  // Cancels the child's run and waits for it to end.
  rt::Task<void> stop_child(ChildSessionHandle child, std::optional<ChildRun>* run);

  SubAgentRun run_;
  // The same object is passed to the child as its hook executor, so set_paused here blocks the
  // child's next model or tool call.
  std::shared_ptr<PauseGate> gate_ = std::make_shared<PauseGate>();
  std::optional<PendingTool> pending_;
  // Maps tool ids to start times for tools that were announced but have not ended. When the map is
  // full, the entry with the smallest id in map order is erased, not the oldest one.
  std::map<std::string, Clock::time_point> announced_;
  std::string output_;
  uint64_t tool_calls_ = 0;
};

Result<void, CodeError> Runner::handle_control_signal(ControlSignal signal) {
  // Each signal produces a Received event before it is applied and an Applied event after. Applied
  // reports success only when no error text was set.
  emit(orchestrator::ControlSignalReceived{id(), signal});
  bool cancelled = false;
  std::optional<std::string> error;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, signal::Pause>) {
          gate_->set_paused(true);
          run_.cells->set_state(state::Paused{});
        } else if constexpr (std::is_same_v<S, signal::Resume>) {
          gate_->set_paused(false);
          run_.cells->set_state(state::Running{});
        } else if constexpr (std::is_same_v<S, signal::Cancel>) {
          // Cancel sets the Cancelled state and returns an error, which ends the drain and the
          // run.
          run_.cells->set_state(state::Cancelled{});
          cancelled = true;
          error = std::string(kCancelledByOrchestrator);
        } else if constexpr (std::is_same_v<S, signal::AdjustParams>) {
          // max_steps is replaced only when the signal carries one. The new value only changes the
          // totals reported in progress events.
          if (s.max_steps) run_.config.max_steps = s.max_steps;
          error = std::string(kNotAppliedToChild);
        } else {
          // The text is appended to the stored prompt with a newline, but the child has already
          // received its prompt.
          run_.config.prompt += "\n";
          run_.config.prompt += s.prompt;
          error = std::string(kNotAppliedToChild);
        }
      },
      static_cast<const ControlSignal::variant&>(signal));
  emit(orchestrator::ControlSignalApplied{id(), std::move(signal), !error, error});
  if (cancelled) return unexpected(cancelled_error());
  return {};
}

// Applies signals until the queue is empty or one fails. Signals queued behind a Cancel stay in
// the channel.
Result<void, CodeError> Runner::drain_control() {
  for (;;) {
    Result<ControlSignal, rt::TryRecvError> next = run_.control.try_recv();
    if (!next) return {};
    if (auto applied = handle_control_signal(std::move(*next)); !applied) return applied;
  }
}

rt::Task<Result<void, CodeError>> Runner::control_point(std::chrono::milliseconds poll) {
  Result<void, CodeError> drained = drain_control();
  if (!drained) co_return drained;
  // Cancelled is checked again after a successful drain, so a Cancelled state present without a
  // Cancel in this drain still stops the run.
  if (is_cancelled()) co_return unexpected(cancelled_error());
  while (is_paused()) {
    // The activity is set on every pass, so while paused it shows WaitingForControl.
    run_.cells->set_activity(activity::WaitingForControl{std::string(kPausedByOrchestrator)});
    co_await rt::sleep(poll);
    drained = drain_control();
    if (!drained) co_return drained;
    if (is_cancelled()) co_return unexpected(cancelled_error());
  }
  co_return Result<void, CodeError>{};
}

rt::Task<RunResult> Runner::placeholder_run() {
  // Each of the five steps passes a control point first, so pause and cancel take effect between
  // steps.
  for (uint64_t step = 1; step <= 5; ++step) {
    Result<void, CodeError> ok = co_await control_point(kPlaceholderPoll);
    if (!ok) co_return unexpected(std::move(ok).error());
    json::Value args = json::Value::object({{"path", "/tmp/file.txt"}});
    run_.cells->set_activity(activity::CallingTool{"read", args});
    emit(orchestrator::ToolExecutionStarted{id(), fmt::format("tool-{}", step), "read", args});
    co_await rt::sleep(std::chrono::milliseconds(100));
    run_.cells->set_activity(activity::RequestingLlm{3});
    co_await rt::sleep(std::chrono::milliseconds(100));
    run_.cells->set_activity(activity::Idle{});
    // The progress total is fixed at 5. For example, step 3 reports "Step 3/5 completed".
    emit(orchestrator::SubAgentProgress{id(), step, 5, fmt::format("Step {}/5 completed", step)});
  }
  co_return fmt::format("Placeholder result for SubAgent {} ({})", id(), run_.config.agent_type);
}

void Runner::flush_pending() {
  if (!pending_) return;
  PendingTool tool = std::move(*pending_);
  pending_.reset();
  // The input is parsed only when the tool is announced, after all of its deltas have been added.
  json::Value args = tool_input_value(tool.input);
  emit(orchestrator::ToolExecutionStarted{id(), tool.tool_id, tool.tool_name, args});
  run_.cells->set_activity(activity::CallingTool{tool.tool_name, std::move(args)});
  if (announced_.size() >= kStartedToolsKept) announced_.erase(announced_.begin());
  announced_[tool.tool_id] = tool.started_at;
}

Clock::time_point Runner::take_start(const std::string& tool_id) {
  // A tool that ends while still pending is announced first, so its Started event always comes
  // before its Completed event.
  if (pending_ && pending_->tool_id == tool_id) flush_pending();
  auto it = announced_.find(tool_id);
  // An id that was never recorded, or was evicted, gives now. Its duration then comes out near 0
  // and is raised to 1 ms below.
  if (it == announced_.end()) return Clock::now();
  Clock::time_point start = it->second;
  announced_.erase(it);
  return start;
}

bool Runner::handle_event(AgentEvent event) {
  using namespace agent_events;
  if (auto* e = std::get_if<TurnStart>(&event)) {
    run_.cells->set_activity(activity::RequestingLlm{0});
    emit(orchestrator::SubAgentInternalEvent{id(), TurnStart{e->turn}});
    return false;
  }
  if (auto* e = std::get_if<TextDelta>(&event)) {
    // A pending tool is announced before this text is emitted, so events keep the order in which
    // they happened.
    flush_pending();
    output_ += e->text;
    emit(orchestrator::SubAgentInternalEvent{id(), std::move(event)});
    return false;
  }
  if (auto* e = std::get_if<ToolStart>(&event)) {
    // A tool still unannounced is announced before the next one takes the slot.
    flush_pending();
    // A new tool is not emitted yet. It is announced on the next flush, when its input is
    // complete.
    pending_ = PendingTool{e->id, e->name, "", Clock::now()};
    return false;
  }
  if (auto* e = std::get_if<ToolInputDelta>(&event)) {
    // Deltas are added only while a tool is pending, but they are always forwarded.
    if (pending_) pending_->input += e->delta;
    emit(orchestrator::SubAgentInternalEvent{id(), std::move(event)});
    return false;
  }
  if (auto* e = std::get_if<ToolEnd>(&event)) {
    ++tool_calls_;
    const Clock::time_point start = take_start(e->id);
    run_.cells->set_activity(activity::Idle{});
    emit(orchestrator::ToolExecutionCompleted{id(), e->id, e->name, e->output, e->exit_code,
                                              std::max<uint64_t>(millis_since(start), 1)});
    // With max_steps unset the total is 0. For example, the 4th ToolEnd reports 4 of 0.
    emit(orchestrator::SubAgentProgress{id(), tool_calls_, run_.config.max_steps.value_or(0),
                                        fmt::format("Completed tool call {}", tool_calls_)});
    return false;
  }
  if (auto* e = std::get_if<AgentEnd>(&event)) {
    flush_pending();
    // The final text replaces everything gathered from TextDelta. The event itself is not emitted.
    output_ = e->text;
    return true;
  }
  if (auto* e = std::get_if<ExternalTaskPending>(&event)) {
    flush_pending();
    emit(orchestrator::ExternalTaskPending{id(), e->task_id, e->lane, e->command_type, e->payload,
                                           e->timeout_ms});
    return false;
  }
  if (auto* e = std::get_if<ExternalTaskCompleted>(&event)) {
    flush_pending();
    emit(orchestrator::ExternalTaskCompleted{id(), e->task_id, e->success});
    return false;
  }
  // Any other event announces a pending tool and is then forwarded unchanged.
  flush_pending();
  emit(orchestrator::SubAgentInternalEvent{id(), std::move(event)});
  return false;
}

rt::Task<void> Runner::stop_child(ChildSessionHandle child, std::optional<ChildRun>* run) {
  // The gate is opened before the cancel, so a child held in a paused hook can reach its
  // cancellation instead of waiting forever.
  gate_->open_for_good();
  co_await child->cancel();
  if (!*run) co_return;
  // The stream closes only once the child's run has ended and been cleaned up.
  for (;;) {
    // Events left after the cancel are read and discarded until the channel closes.
    Result<AgentEvent, rt::RecvError> left = co_await (*run)->events.recv();
    if (!left) break;
  }
}

rt::Task<RunResult> Runner::agent_run(ChildSessionFactoryHandle agent) {
  // The registry is built only from the configured agent_dirs. If agent_type is not found there,
  // get leaves the definition empty.
  AgentRegistry registry;
  for (const std::string& dir : run_.config.agent_dirs) {
    for (AgentDefinition& d : AgentRegistry::load_from_dir(std::filesystem::path(dir)))
      registry.register_agent(std::move(d));
  }
  ChildSessionRequest request;
  request.workspace = run_.config.workspace;
  request.agent_dirs = run_.config.agent_dirs;
  request.skill_dirs = run_.config.skill_dirs;
  request.definition = registry.get(run_.config.agent_type);
  // A permissive policy is narrowed by the configured deny rules and by the definition's deny
  // rules. When permissive is false, no permission checker is set.
  if (run_.config.permissive) {
    PermissionPolicy policy = PermissionPolicy::permissive();
    for (const std::string& rule : run_.config.permissive_deny) policy.with_deny(rule);
    if (request.definition) {
      for (const PermissionRule& rule : request.definition->permissions.deny)
        policy.with_deny(rule.rule);
    }
    request.permission_checker =
        make_permission_checker(std::move(policy), std::filesystem::path(run_.config.workspace));
  }
  request.max_tool_rounds = run_.config.max_steps;
  request.queue_config = run_.config.lane_config;
  request.hook_executor = gate_;

  Result<ChildSessionHandle, CodeError> opened = co_await agent->open(std::move(request));
  if (!opened) co_return unexpected(std::move(opened).error());
  ChildSessionHandle child = std::move(*opened);
  // The session can be looked up by id only after it has opened.
  run_.sessions->put(id(), child);

  std::optional<ChildRun> run;
  // Signals queued while the session opened are applied before the child makes its first call.
  Result<void, CodeError> ready = co_await control_point(kAgentPausePoll);
  if (!ready) {
    co_await stop_child(child, &run);
    co_return unexpected(std::move(ready).error());
  }
  Result<ChildRun, CodeError> started = co_await child->stream(run_.config.prompt);
  if (!started) co_return unexpected(std::move(started).error());
  run.emplace(std::move(*started));

  for (;;) {
    Result<void, CodeError> ok = co_await control_point(kAgentPausePoll);
    if (!ok) {
      co_await stop_child(child, &run);
      co_return unexpected(std::move(ok).error());
    }
    // A signal queued from now on cuts the wait for the next event short, so a cancel reaches
    // a child that is quiet; one queued before is taken by the drain below.
    rt::CancellationToken wake;
    run_.cells->arm_wake(wake);
    Result<void, CodeError> drained = drain_control();
    if (!drained) {
      run_.cells->disarm_wake();
      co_await stop_child(child, &run);
      co_return unexpected(std::move(drained).error());
    }
    // While Paused the loop goes back to control_point, which holds until Resume or Cancel.
    if (is_paused()) {
      run_.cells->disarm_wake();
      continue;
    }
    // The wake token cancels only this one receive. It is disarmed straight after the receive,
    // whatever the result.
    Result<AgentEvent, rt::RecvError> event = co_await run->events.recv(wake);
    run_.cells->disarm_wake();
    if (!event) {
      switch (event.error()) {
        case rt::RecvError::cancelled:
          continue;  // a signal arrived
        case rt::RecvError::closed:
          break;
      }
      break;  // closed without agent_end
    }
    // An Error event from the child stops the child and fails the run with the child's message.
    if (std::holds_alternative<agent_events::Error>(*event)) {
      std::string message = "Agent error: " + std::get<agent_events::Error>(*event).message;
      co_await stop_child(child, &run);
      co_return unexpected(internal_error(std::move(message)));
    }
    // Only AgentEnd returns true. It ends the loop normally with output_.
    if (handle_event(std::move(*event))) break;
  }
  run_.sessions->remove(id());
  co_return std::move(output_);
}

rt::Task<RunResult> Runner::execute() {
  run_.cells->set_state(state::Running{});
  const Clock::time_point start = Clock::now();
  ChildSessionFactoryHandle agent = std::move(run_.agent);
  // This starting value is always replaced by one of the two branches below.
  RunResult result = unexpected(cancelled_error());
  if (agent) {
    result = co_await agent_run(std::move(agent));
  } else {
    result = co_await placeholder_run();
  }
  const uint64_t duration_ms = millis_since(start);
  if (result) {
    // Completed always carries a true success flag here, together with the run's output.
    run_.cells->set_state(state::Completed{true, *result});
    emit(orchestrator::SubAgentCompleted{id(), true, *result, duration_ms, std::nullopt});
  } else {
    const std::string text = result.error().to_string();
    // A Cancelled state is kept rather than replaced by Error, so wait reports "SubAgent was
    // cancelled".
    if (!is_cancelled()) run_.cells->set_state(state::Error{text});
    emit(orchestrator::SubAgentCompleted{id(), false, text, duration_ms, std::nullopt});
  }
  co_return result;
}

}  // namespace

rt::Task<RunResult> run_subagent_task(SubAgentRun run) {
  // The Runner lives in the coroutine frame, so its state lasts until execute completes.
  Runner runner(std::move(run));
  co_return co_await runner.execute();
}

}  // namespace ovrin::code
