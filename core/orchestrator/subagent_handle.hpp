// One spawned sub-agent as its observers and its runner share it: the state, activity and
// event-history cells, its event broadcast and control channel (SubAgentCells), the caller's
// grip on it (SubAgentHandle) and one reader's stream of its events (SubAgentEventStream).
// The cells lock only for a copy or one change, never across a wait, so any thread may read
// them while the runner writes. A handle is a cheap copy sharing everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "core/records/error.hpp"
#include "core/records/orchestration.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// Events a sub-agent's history keeps: the newest this many.
inline constexpr std::size_t kSubAgentHistoryLimit = 1024;

namespace activity {
struct Idle {
  bool operator==(const Idle&) const = default;
  static constexpr auto json_record() { return ovrin::json::record<Idle>("Idle"); }
};
struct CallingTool {
  std::string tool_name;
  json::Value args;
  bool operator==(const CallingTool&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<CallingTool>("CallingTool", field("tool_name", &CallingTool::tool_name),
                               field("args", &CallingTool::args));
  }
};
struct RequestingLlm {
  uint64_t message_count = 0;
  bool operator==(const RequestingLlm&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<RequestingLlm>("RequestingLlm",
                                 field("message_count", &RequestingLlm::message_count));
  }
};
struct WaitingForControl {
  std::string reason;
  bool operator==(const WaitingForControl&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<WaitingForControl>("WaitingForControl",
                                     field("reason", &WaitingForControl::reason));
  }
};
}  // namespace activity

// What a sub-agent does now: {"type": "calling_tool", "tool_name": ..., "args": ...}, ...
struct SubAgentActivity : std::variant<activity::Idle, activity::CallingTool,
                                       activity::RequestingLlm, activity::WaitingForControl> {
  using variant::variant;

  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return internally_tagged<SubAgentActivity>(
        "SubAgentActivity", "type", alt<activity::Idle>("idle"),
        alt<activity::CallingTool>("calling_tool"), alt<activity::RequestingLlm>("requesting_llm"),
        alt<activity::WaitingForControl>("waiting_for_control"));
  }
};

struct SubAgentInfo {
  std::string id;
  std::string agent_type;
  std::string description;
  std::string state;  // the state's debug text
  std::optional<std::string> parent_id;
  uint64_t created_at = 0;  // ms since the Unix epoch
  uint64_t updated_at = 0;  // when this record was built
  std::optional<SubAgentActivity> current_activity;

  bool operator==(const SubAgentInfo&) const = default;
};

struct OrchestratorConfig {
  std::string name = "agent";
  std::size_t event_buffer_size = 1000;
  std::size_t control_buffer_size = 100;
  std::size_t max_concurrent_subagents = 50;
};

// Milliseconds since the Unix epoch, now.
uint64_t unix_millis_now();

// The cells of one sub-agent, shared by its handles, its streams and its runner.
class SubAgentCells {
 public:
  SubAgentCells(std::string id, std::size_t event_capacity,
                std::optional<rt::broadcast::Sender<OrchestratorEvent>> orchestrator_events);

  const std::string& id() const { return id_; }

  // Sends on the orchestrator's and the sub-agent's channels and appends to the history, all
  // under the history lock, so a stream opened at any moment sees each event exactly once.
  void emit(OrchestratorEvent event);
  // Stores the state and emits the change (also when old and new are equal).
  void set_state(SubAgentState next);
  SubAgentState state() const;
  // Initializing while a writer holds the state.
  SubAgentState try_state() const;
  void set_activity(SubAgentActivity next);
  SubAgentActivity activity() const;

  // The runner's current wait for a child event, which a control signal cuts short.
  void arm_wake(rt::CancellationToken token);
  void disarm_wake();
  // Cancels the armed wait, if any; called after a signal was queued.
  void wake();

  // A receiver of live events and the history kept until now, taken together.
  std::pair<rt::broadcast::Receiver<OrchestratorEvent>, std::deque<OrchestratorEvent>> subscribe()
      const;

 private:
  std::string id_;
  std::optional<rt::broadcast::Sender<OrchestratorEvent>> orchestrator_events_;
  rt::broadcast::Sender<OrchestratorEvent> events_;
  mutable std::shared_mutex state_mu_;
  SubAgentState state_ = state::Initializing{};  // guarded by state_mu_
  mutable std::mutex activity_mu_;
  SubAgentActivity activity_ = activity::Idle{};  // guarded by activity_mu_
  mutable std::mutex history_mu_;
  std::deque<OrchestratorEvent> history_;  // guarded by history_mu_
  std::mutex wake_mu_;
  std::optional<rt::CancellationToken> wake_;  // guarded by wake_mu_
};

using SubAgentCellsHandle = std::shared_ptr<SubAgentCells>;

class SubAgentEventStream {
 public:
  SubAgentEventStream(std::string subagent_id, rt::broadcast::Receiver<OrchestratorEvent> receiver,
                      std::deque<OrchestratorEvent> pending);

  // The kept events first, then live ones of this sub-agent; events a lagging reader missed are
  // skipped. Nothing once the channel is closed. Abandoning a waiting call loses no event.
  rt::Task<std::optional<OrchestratorEvent>> recv();
  // The next event when one is at hand now (kept, or already published), without waiting.
  std::optional<OrchestratorEvent> try_recv();
  // Puts an event taken by an abandoned receive back in front of the others.
  void unread(OrchestratorEvent event);

 private:
  std::string subagent_id_;
  rt::broadcast::Receiver<OrchestratorEvent> receiver_;
  std::deque<OrchestratorEvent> pending_;
  bool closed_ = false;
};

class SubAgentHandle {
 public:
  SubAgentHandle(std::string id, SubAgentConfig config, rt::mpsc::Sender<ControlSignal> control,
                 SubAgentCellsHandle cells, rt::JoinHandle<Result<std::string, CodeError>> task);

  const std::string& id() const { return id_; }
  const SubAgentConfig& config() const { return *config_; }
  uint64_t created_at() const { return created_at_; }

  SubAgentState state() const { return cells_->state(); }
  SubAgentState try_state() const { return cells_->try_state(); }
  SubAgentActivity activity() const { return cells_->activity(); }

  // Waits for room. Error: "Failed to send control signal: channel closed" once the runner ended.
  rt::Task<Result<void, CodeError>> send_control(ControlSignal signal) const;
  rt::Task<Result<void, CodeError>> pause() const;
  rt::Task<Result<void, CodeError>> resume() const;
  rt::Task<Result<void, CodeError>> cancel() const;

  // Polls every 100 ms until the state is final: the output of Completed (whatever its success
  // flag); "SubAgent was cancelled"; "SubAgent error: {}".
  rt::Task<Result<std::string, CodeError>> wait() const;

  SubAgentEventStream events() const;

 private:
  std::string id_;
  std::shared_ptr<const SubAgentConfig> config_;
  rt::mpsc::Sender<ControlSignal> control_;
  SubAgentCellsHandle cells_;
  std::shared_ptr<rt::JoinHandle<Result<std::string, CodeError>>> task_;
  uint64_t created_at_ = 0;
};

}  // namespace ovrin::code
