// Test doubles for the turn loop's tests (and its benchmark): the scripted model, event
// collection, and in-memory hooks, permissions, confirmation, memory, skills, context providers
// and lane queue. Test-only; every double may be called from several runtime threads.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/agent/lane_queue.hpp"
#include "core/llm/scripted_llm_test_support.hpp"
#include "core/skills/skill_registry.hpp"
#include "core/tools/tool_test_support.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code::testing {

// Everything sent on a run's channel. The run must have dropped every sender by the time it
// completed, so draining ends on a closed channel; `closed` says whether it did.
struct Events {
  // Events in the order they were taken off the channel.
  std::vector<AgentEvent> items;
  // True only when the last try_recv reported a closed channel. A drain that stopped on a merely
  // empty channel leaves it false, which means some sender was still alive.
  bool closed = false;

  // One tag per event in arrival order, so a test can compare a whole event sequence at once.
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const AgentEvent& e : items) out.emplace_back(e.tag());
    return out;
  }
  template <class E>
  std::vector<E> all() const {
    // Copies of the events holding alternative E, in arrival order; events of other kinds are
    // skipped.
    std::vector<E> out;
    for (const AgentEvent& e : items) {
      if (const E* v = std::get_if<E>(&e)) out.push_back(*v);
    }
    return out;
  }
};

// Never waits: it takes only what is already queued and stops at the first failed try_recv. Call
// it after the run has finished, or later events are missed.
inline Events drain(rt::mpsc::Receiver<AgentEvent>& rx) {
  Events events;
  for (;;) {
    Result<AgentEvent, rt::TryRecvError> e = rx.try_recv();
    if (!e) {
      // Any other receive error ends the drain with closed left false.
      events.closed = e.error() == rt::TryRecvError::closed;
      return events;
    }
    events.items.push_back(std::move(*e));
  }
}

// Records every fired event, blocked ones included, and answers through fn_, or with continue when
// no fn_ was given.
class FakeHooks final : public HookExecutor {
 public:
  using Fn = std::function<HookResult(const HookEvent&)>;
  explicit FakeHooks(Fn fn = {}) : fn_(std::move(fn)) {}

  rt::Task<HookResult> fire(const HookEvent& event) const override {
    {
      // The lock covers only the record, so fn_ runs unlocked and may itself call fired() without
      // deadlocking on the non-recursive mutex.
      std::lock_guard lock(mu_);
      fired_.push_back(event);
    }
    co_return fn_ ? fn_(event) : HookResult::continue_();
  }
  std::string debug_text() const override { return "FakeHooks"; }

  std::vector<HookEvent> fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Filters a snapshot copy taken under the lock, so moving elements out never touches the
  // recorded list.
  std::vector<HookEvent> fired(HookEventType type) const {
    std::vector<HookEvent> out;
    for (HookEvent& e : fired()) {
      if (e.event_type() == type) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  Fn fn_;
  mutable std::mutex mu_;
  mutable std::vector<HookEvent> fired_;
};

class FakePermissions final : public PermissionChecker {
 public:
  FakePermissions(PermissionDecision fallback, std::map<std::string, PermissionDecision> by_tool = {})
      : fallback_(fallback), by_tool_(std::move(by_tool)) {}
  // The arguments are ignored; only an exact tool-name match in by_tool_ overrides the fallback.
  PermissionDecision check(std::string_view tool_name, const json::Value&) const override {
    auto it = by_tool_.find(std::string(tool_name));
    return it == by_tool_.end() ? fallback_ : it->second;
  }

 private:
  PermissionDecision fallback_;
  std::map<std::string, PermissionDecision> by_tool_;
};

// With an empty map, every tool name falls through to Allow.
inline PermissionCheckerHandle allow_all() {
  return std::make_shared<FakePermissions>(PermissionDecision::Allow);
}

// Answers each request as scripted: an answer, a dropped request (closed channel) or none at
// all (the wait times out).
class FakeConfirmation final : public ConfirmationManager {
 public:
  enum class Mode { Answer, Drop, Silent };
  FakeConfirmation(bool required, Mode mode, ConfirmationResponse answer = {},
                   ConfirmationPolicy policy = {})
      : required_(required), mode_(mode), answer_(std::move(answer)), policy_(policy) {}

  // Every tool gets the same answer, whatever its name.
  rt::Task<bool> requires_confirmation(std::string) const override { co_return required_; }
  rt::Task<rt::oneshot::Receiver<ConfirmationResponse>> request_confirmation(
      std::string, std::string tool_name, json::Value) const override {
    // Every mode records the tool name first. In Answer, the receiver holds its value before it is
    // returned.
    auto [tx, rx] = rt::oneshot::channel<ConfirmationResponse>();
    std::lock_guard lock(mu_);
    asked_.push_back(tool_name);
    switch (mode_) {
      case Mode::Answer:
        (void)tx.send(answer_);
        break;
      case Mode::Drop:
        // In Drop, tx is destroyed when the coroutine returns, so the caller's receiver sees a
        // closed channel with no answer.
        break;
      case Mode::Silent:
        // In Silent, the sender stays in held_ for the fake's lifetime, so the receiver neither
        // gets an answer nor closes, and the caller's wait runs until it times out.
        held_.push_back(std::move(tx));
        break;
    }
    co_return std::move(rx);
  }
  rt::Task<ConfirmationPolicy> policy() const override { co_return policy_; }
  // Only counts the calls; no pending request is touched.
  rt::Task<void> handle_timeouts() const override {
    std::lock_guard lock(mu_);
    ++timeouts_handled_;
    co_return;
  }
  rt::Task<std::vector<PendingConfirmation>> pending_confirmations() const override {
    // Reports no pending confirmations, even while Silent holds senders.
    co_return std::vector<PendingConfirmation>{};
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int timeouts_handled() const {
    std::lock_guard lock(mu_);
    return timeouts_handled_;
  }

 private:
  bool required_;
  Mode mode_;
  ConfirmationResponse answer_;
  ConfirmationPolicy policy_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
  mutable std::vector<rt::oneshot::Sender<ConfirmationResponse>> held_;
  mutable int timeouts_handled_ = 0;
};

class FakeMemory final : public LoopMemory {
 public:
  // recalled_ is returned for every query; neither the query text nor limit changes what comes
  // back.
  explicit FakeMemory(std::vector<MemoryItem> recalled = {}, bool fail_writes = false)
      : recalled_(std::move(recalled)), fail_writes_(fail_writes) {}

  rt::Task<Result<std::vector<MemoryItem>, GeneralError>> recall_similar(
      std::string query, std::size_t limit) const override {
    std::lock_guard lock(mu_);
    // The query is recorded before answering, so tests can check the text and limit the loop asked
    // with.
    queries_.emplace_back(query, limit);
    co_return recalled_;
  }
  rt::Task<Result<std::string, GeneralError>> remember_success(
      std::string prompt, std::vector<std::string> tools, std::string result) const override {
    co_return store("success", prompt, tools, result);
  }
  rt::Task<Result<std::string, GeneralError>> remember_failure(
      std::string prompt, std::string error, std::vector<std::string> tools) const override {
    co_return store("failure", prompt, tools, error);
  }

  struct Write {
    std::string kind, prompt;
    std::vector<std::string> tools;
    std::string text;
  };
  std::vector<Write> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::pair<std::string, std::size_t>> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  Result<std::string, GeneralError> store(std::string kind, std::string prompt,
                                          std::vector<std::string> tools, std::string text) const {
    // A read-only fake returns the error before taking the lock, so a failed write is never
    // recorded.
    if (fail_writes_) return unexpected(GeneralError("store is read-only"));
    std::lock_guard lock(mu_);
    writes_.push_back({std::move(kind), std::move(prompt), std::move(tools), std::move(text)});
    // Ids count writes under the lock: the first success or failure stored gets "mem-1", the next
    // "mem-2".
    return "mem-" + std::to_string(writes_.size());
  }

  std::vector<MemoryItem> recalled_;
  bool fail_writes_;
  mutable std::mutex mu_;
  mutable std::vector<Write> writes_;
  mutable std::vector<std::pair<std::string, std::size_t>> queries_;
};

// An instruction skill whose allowed-tools text lists `tools` with the pattern "*"; an empty
// list gives a present but empty text, which allows every tool.
inline SkillHandle skill_allowing(const std::vector<std::string>& tools) {
  Skill skill;
  skill.name = "allowing";
  std::string text;
  // Entries are joined with ", ": {"read", "write"} gives "read(*), write(*)".
  for (const std::string& t : tools) text += (text.empty() ? "" : ", ") + t + "(*)";
  skill.allowed_tools = std::move(text);
  return std::make_shared<const Skill>(std::move(skill));
}

class FakeSkills final : public SkillRegistry {
 public:
  explicit FakeSkills(std::vector<SkillHandle> instruction) : instruction_(std::move(instruction)) {}
  std::vector<SkillHandle> by_kind(SkillKind kind) const override {
    // Only instruction skills are served; every other kind gets an empty list.
    if (kind == SkillKind::Instruction) return instruction_;
    return {};
  }

 private:
  std::vector<SkillHandle> instruction_;
};

class FakeProvider final : public ContextProvider {
 public:
  FakeProvider(std::string name, Result<ContextResult, GeneralError> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string name() const override { return name_; }
  // Every query is recorded and gets the same answer_, which may be an error.
  rt::Task<Result<ContextResult, GeneralError>> query(ContextQuery query) const override {
    std::lock_guard lock(mu_);
    queries_.push_back(std::move(query));
    co_return answer_;
  }
  rt::Task<Result<void, GeneralError>> on_turn_complete(std::string session_id, std::string,
                                                        std::string answer) const override {
    std::lock_guard lock(mu_);
    completions_.emplace_back(std::move(session_id), std::move(answer));
    co_return Result<void, GeneralError>{};
  }
  std::vector<ContextQuery> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<std::pair<std::string, std::string>> completions() const {
    std::lock_guard lock(mu_);
    return completions_;
  }

 private:
  std::string name_;
  Result<ContextResult, GeneralError> answer_;
  mutable std::mutex mu_;
  mutable std::vector<ContextQuery> queries_;
  mutable std::vector<std::pair<std::string, std::string>> completions_;
};

// An in-memory lane queue: refuses submissions, runs commands, or answers for them as an
// outside handler would.
class FakeLaneQueue final : public SessionLaneQueue {
 public:
  enum class Mode { Run, Refuse, Answer, Drop };
  // The receiver made with the channel is dropped when the constructor returns. Listeners must
  // subscribe through subscribe_events, and a subscriber then gets only events published after it
  // subscribed.
  explicit FakeLaneQueue(Mode mode, CommandOutcome answer = json::Value::object())
      : mode_(mode), answer_(std::move(answer)) {
    auto [tx, rx] = rt::broadcast::channel<AgentEvent>(16);
    events_.emplace(std::move(tx));
  }

  rt::Task<Result<rt::oneshot::Receiver<CommandOutcome>, GeneralError>> submit(
      SessionLane lane, std::unique_ptr<SessionCommand> command) override {
    {
      // The lane and command type are recorded for every submission, refused ones included.
      std::lock_guard lock(mu_);
      lanes_.push_back(lane);
      types_.push_back(command->command_type());
    }
    // A refusal is returned before any outcome channel exists.
    if (mode_ == Mode::Refuse) co_return unexpected(GeneralError("lane is full"));
    auto [tx, rx] = rt::oneshot::channel<CommandOutcome>();
    switch (mode_) {
      case Mode::Run: {
        // Run executes the command inside submit, so the receiver already holds the outcome when
        // submit returns.
        CommandOutcome outcome = co_await command->execute();
        (void)tx.send(std::move(outcome));
        break;
      }
      case Mode::Answer:
        (void)tx.send(answer_);
        break;
      case Mode::Drop:
      // Refuse never reaches this point; it is listed so the switch covers every mode. In Drop, tx
      // dies at return, leaving a closed receiver.
      case Mode::Refuse:
        break;
    }
    co_return std::move(rx);
  }
  rt::broadcast::Receiver<AgentEvent> subscribe_events() override {
    std::lock_guard lock(mu_);
    return events_->subscribe();
  }
  void publish(AgentEvent event) {
    std::lock_guard lock(mu_);
    events_->send(std::move(event));
  }
  std::vector<SessionLane> lanes() const {
    std::lock_guard lock(mu_);
    return lanes_;
  }

 private:
  Mode mode_;
  CommandOutcome answer_;
  mutable std::mutex mu_;
  std::optional<rt::broadcast::Sender<AgentEvent>> events_;
  std::vector<SessionLane> lanes_;
  std::vector<std::string> types_;
};

// A tool that sends output chunks through the call's output channel before answering.
class ChattyTool final : public Tool {
 public:
  ChattyTool(std::string name, std::vector<std::string> chunks, ToolOutput answer)
      : name_(std::move(name)), chunks_(std::move(chunks)), answer_(std::move(answer)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "chatty"; }
  json::Value parameters() const override { return json::Value::object(); }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value&,
                                                     const ToolContext& ctx) const override {
    if (ctx.output_sender) {
      // Chunks are sent in order, each awaited before the next; a failed send is ignored and the
      // answer still follows.
      for (const std::string& chunk : chunks_) (void)co_await ctx.output_sender->send(chunk);
    }
    co_return answer_;
  }
  // Reports output even when chunks_ is empty or no sender was given.
  bool sends_output() const override { return true; }

 private:
  std::string name_;
  std::vector<std::string> chunks_;
  ToolOutput answer_;
};

// A loop over a real executor for a temporary workspace, with test tools added.
struct LoopFixture {
  Workspace workspace;
  // The executor is rooted in the workspace directory; workspace is declared first, so it exists
  // before this initializer runs.
  std::shared_ptr<ToolExecutor> executor = ToolExecutor::create(workspace.str());
  std::shared_ptr<ScriptedLlm> llm = std::make_shared<ScriptedLlm>();
  AgentConfig config;
  // Empty unless a test sets it before calling loop().
  SessionLaneQueueHandle lane_queue;

  LoopFixture() {
    config.max_tool_rounds = 10;
    // Every tool is allowed, and tools start as the executor's built-in definitions.
    config.permission_checker = allow_all();
    config.tools = executor->registry()->definitions();
  }
  void add_tool(ToolHandle tool) {
    executor->register_dynamic_tool(std::move(tool));
    // config.tools is a snapshot, so it is re-read after each registration; without this the model
    // would not be offered the new tool.
    config.tools = executor->registry()->definitions();
  }
  AgentLoop loop() const {
    // A fresh loop built from config as it stands now, so changes made before a run apply to that
    // run.
    return AgentLoop(config, ToolContext::create(workspace.str()), llm, executor, lane_queue);
  }

  struct Outcome {
    Result<AgentResult, GeneralError> result;
    Events events;
  };
  // A streaming run (with an event channel) unless `streaming` is false.
  Outcome run(std::string prompt, bool streaming = true,
              std::optional<rt::CancellationToken> cancel = std::nullopt,
              std::optional<std::string> session_id = std::string("s1"),
              std::vector<Message> history = {}) const {
    AgentLoop agent = loop();
    // The capacity of 4096 is meant to let a whole run queue its events without waiting on a
    // reader.
    auto [tx, rx] = rt::mpsc::channel<AgentEvent>(4096);
    std::optional<AgentEventSender> events;
    if (streaming) events.emplace(std::move(tx));
    {
      // This discards the fixture's own sender, or its moved-from shell when streaming. The run's
      // sender is then the only one, so drain finds the channel closed once the run drops it. A
      // non-streaming run leaves the channel closed from the start, and the drain is empty with
      // closed true.
      [[maybe_unused]] auto drop = std::move(tx);
    }
    // block_on drives the run to completion on this thread before any event is drained.
    Result<Result<AgentResult, GeneralError>, rt::JoinError> joined =
        rt::block_on(agent.execute_loop(std::move(history), prompt, prompt, session_id,
                                        std::move(events), std::move(cancel)));
    // A failed join returns default-constructed Events: no items and closed false.
    if (!joined) return {unexpected(GeneralError("join failed: " + joined.error().message())), {}};
    // Drained only after the run returned, so everything it sent is already queued.
    return {std::move(*joined), drain(rx)};
  }
};

}  // namespace ovrin::code::testing
