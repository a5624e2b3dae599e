// The orchestrator's records: a sub-agent's configuration, its state, the control signals sent
// to it and the events the orchestrator publishes about it, with their JSON value forms
// (written only). Plain values; thread-safe as values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/agent_event.hpp"
#include "core/records/message.hpp"
#include "core/records/planning.hpp"
#include "core/records/settings.hpp"
#include "platform/base/result.hpp"
#include "platform/json/codec_record.hpp"
#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// The workspace of a configuration made from an agent type and a prompt alone: ".".
std::string default_workspace();

// What a sub-agent is started with. Its JSON form leaves out parent_id and lane_config when
// absent, while absent max_steps and timeout_ms are still written.
struct SubAgentConfig {
  std::string agent_type;
  std::string description;
  std::string prompt;
  bool permissive = false;
  std::vector<std::string> permissive_deny;  // rules that stay denied in permissive mode
  std::optional<uint64_t> max_steps;
  std::optional<uint64_t> timeout_ms;
  std::optional<std::string> parent_id;
  // Free-form JSON, written as it is.
  ovrin::json::Value metadata;
  // The default member initializer means every default-made config, not only one from make, has
  // the workspace ".".
  std::string workspace = default_workspace();
  std::vector<std::string> agent_dirs;
  std::vector<std::string> skill_dirs;
  std::optional<SessionQueueConfig> lane_config;

  static SubAgentConfig make(std::string agent_type, std::string prompt);

  // The defaulted equality compares every member, metadata included.
  bool operator==(const SubAgentConfig&) const = default;

  // The fields are listed in the order their keys are written in text.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = SubAgentConfig;
    return record<C>("SubAgentConfig", field("agent_type", &C::agent_type),
                     field("description", &C::description), field("prompt", &C::prompt),
                     field("permissive", &C::permissive),
                     field("permissive_deny", &C::permissive_deny),
                     field("max_steps", &C::max_steps), field("timeout_ms", &C::timeout_ms),
                     field("parent_id", &C::parent_id).skip_if_absent(),
                     field("metadata", &C::metadata), field("workspace", &C::workspace),
                     field("agent_dirs", &C::agent_dirs), field("skill_dirs", &C::skill_dirs),
                     field("lane_config", &C::lane_config).skip_if_absent());
  }
};

// --- Sub-agent state ---

namespace state {
// Each state is its own record so the variant can tag it by name; the fieldless ones carry nothing
// beyond which alternative they are.
struct Initializing {
  bool operator==(const Initializing&) const = default;
  static constexpr auto json_record() { return ovrin::json::record<Initializing>("Initializing"); }
};
struct Running {
  bool operator==(const Running&) const = default;
  static constexpr auto json_record() { return ovrin::json::record<Running>("Running"); }
};
struct Paused {
  bool operator==(const Paused&) const = default;
  static constexpr auto json_record() { return ovrin::json::record<Paused>("Paused"); }
};
// A finished run with its outcome: success may be false here, apart from Error, which carries only
// a message.
struct Completed {
  bool success = false;
  std::string output;
  bool operator==(const Completed&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<Completed>("Completed", field("success", &Completed::success),
                             field("output", &Completed::output));
  }
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
  static constexpr auto json_record() { return ovrin::json::record<Cancelled>("Cancelled"); }
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<Error>("Error", field("message", &Error::message));
  }
};
}  // namespace state

// "Running", or {"Completed": {"success": true, "output": "..."}}.
struct SubAgentState : std::variant<state::Initializing, state::Running, state::Paused,
                                    state::Completed, state::Cancelled, state::Error> {
  using variant::variant;

  // Initializing, Running and Paused.
  bool is_active() const;
  // "Running", `Completed { success: true, output: "..." }`, `Error { message: "..." }`.
  std::string debug_text() const;

  // Each alt gives the name under which that alternative is written. A new state needs an alt
  // here, an overload in the debug visitor and a choice in is_active.
  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return externally_tagged<SubAgentState>(
        "SubAgentState", alt<state::Initializing>("Initializing"), alt<state::Running>("Running"),
        alt<state::Paused>("Paused"), alt<state::Completed>("Completed"),
        alt<state::Cancelled>("Cancelled"), alt<state::Error>("Error"));
  }
};

// --- Control signals ---

namespace signal {
struct Pause {
  bool operator==(const Pause&) const = default;
  static constexpr auto json_record() { return ovrin::json::record<Pause>("Pause"); }
};
struct Resume {
  bool operator==(const Resume&) const = default;
  static constexpr auto json_record() { return ovrin::json::record<Resume>("Resume"); }
};
struct Cancel {
  bool operator==(const Cancel&) const = default;
  static constexpr auto json_record() { return ovrin::json::record<Cancel>("Cancel"); }
};
// Both limits are left out when absent, so a signal may carry either, both or neither.
struct AdjustParams {
  std::optional<uint64_t> max_steps;
  std::optional<uint64_t> timeout_ms;
  bool operator==(const AdjustParams&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AdjustParams>(
        "AdjustParams", field("max_steps", &AdjustParams::max_steps).skip_if_absent(),
        field("timeout_ms", &AdjustParams::timeout_ms).skip_if_absent());
  }
};
struct InjectPrompt {
  std::string prompt;
  bool operator==(const InjectPrompt&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<InjectPrompt>("InjectPrompt", field("prompt", &InjectPrompt::prompt));
  }
};
}  // namespace signal

// {"type": "pause"}, {"type": "adjust_params", "timeout_ms": 5000}, ...
struct ControlSignal : std::variant<signal::Pause, signal::Resume, signal::Cancel,
                                    signal::AdjustParams, signal::InjectPrompt> {
  using variant::variant;

  // The tag sits inside the object beside the fields, e.g.
  // {"type":"inject_prompt","prompt":"..."}; these tags are snake case, unlike the state names.
  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return internally_tagged<ControlSignal>(
        "ControlSignal", "type", alt<signal::Pause>("pause"), alt<signal::Resume>("resume"),
        alt<signal::Cancel>("cancel"), alt<signal::AdjustParams>("adjust_params"),
        alt<signal::InjectPrompt>("inject_prompt"));
  }
};

// --- Orchestrator events ---

namespace orchestrator {
// Carries the whole config and also copies its type, description and parent id at the top level;
// parent_id is left out when absent.
struct SubAgentStarted {
  std::string id;
  std::string agent_type;
  std::string description;
  std::optional<std::string> parent_id;
  SubAgentConfig config;
  bool operator==(const SubAgentStarted&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = SubAgentStarted;
    return record<R>("SubAgentStarted", field("id", &R::id), field("agent_type", &R::agent_type),
                     field("description", &R::description),
                     field("parent_id", &R::parent_id).skip_if_absent(),
                     field("config", &R::config));
  }
};
// Written when a sub-agent ends; token_usage is left out when absent.
struct SubAgentCompleted {
  std::string id;
  bool success = false;
  std::string output;
  uint64_t duration_ms = 0;
  std::optional<TokenUsage> token_usage;
  bool operator==(const SubAgentCompleted&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = SubAgentCompleted;
    return record<R>("SubAgentCompleted", field("id", &R::id), field("success", &R::success),
                     field("output", &R::output), field("duration_ms", &R::duration_ms),
                     field("token_usage", &R::token_usage).skip_if_absent());
  }
};
// Both states use their tagged form, e.g. "old_state":"Running" and
// "new_state":{"Completed":{"success":true,"output":"..."}}.
struct SubAgentStateChanged {
  std::string id;
  SubAgentState old_state;
  SubAgentState new_state;
  bool operator==(const SubAgentStateChanged&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = SubAgentStateChanged;
    return record<R>("SubAgentStateChanged", field("id", &R::id),
                     field("old_state", &R::old_state), field("new_state", &R::new_state));
  }
};
// step and total_steps are plain counters; nothing here keeps step at or below total_steps.
struct SubAgentProgress {
  std::string id;
  uint64_t step = 0;
  uint64_t total_steps = 0;
  std::string message;
  bool operator==(const SubAgentProgress&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = SubAgentProgress;
    return record<R>("SubAgentProgress", field("id", &R::id), field("step", &R::step),
                     field("total_steps", &R::total_steps), field("message", &R::message));
  }
};
// An event of the sub-agent's own run, forwarded whole. Its members are written beside the
// sub-agent's id; the event's own "id" (a tool call's) is written as "event_id".
struct SubAgentInternalEvent {
  // With no json_record, this alternative is written by hand in Codec<OrchestratorEvent> below;
  // this is the id written after the tag.
  std::string id;
  AgentEvent event;
  bool operator==(const SubAgentInternalEvent&) const = default;
};
struct PlanningStarted {
  std::string id;
  std::string goal;
  bool operator==(const PlanningStarted&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<PlanningStarted>("PlanningStarted", field("id", &PlanningStarted::id),
                                   field("goal", &PlanningStarted::goal));
  }
};
struct PlanningCompleted {
  std::string id;
  ExecutionPlan plan;
  bool operator==(const PlanningCompleted&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<PlanningCompleted>("PlanningCompleted", field("id", &PlanningCompleted::id),
                                     field("plan", &PlanningCompleted::plan));
  }
};
// args holds the call's arguments as any JSON value.
struct ToolExecutionStarted {
  std::string id;
  std::string tool_id;
  std::string tool_name;
  ovrin::json::Value args;
  bool operator==(const ToolExecutionStarted&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ToolExecutionStarted;
    return record<R>("ToolExecutionStarted", field("id", &R::id), field("tool_id", &R::tool_id),
                     field("tool_name", &R::tool_name), field("args", &R::args));
  }
};
// exit_code is signed, so negative codes can be held.
struct ToolExecutionCompleted {
  std::string id;
  std::string tool_id;
  std::string tool_name;
  std::string result;
  int32_t exit_code = 0;
  uint64_t duration_ms = 0;
  bool operator==(const ToolExecutionCompleted&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ToolExecutionCompleted;
    return record<R>("ToolExecutionCompleted", field("id", &R::id),
                     field("tool_id", &R::tool_id), field("tool_name", &R::tool_name),
                     field("result", &R::result), field("exit_code", &R::exit_code),
                     field("duration_ms", &R::duration_ms));
  }
};
struct ControlSignalReceived {
  std::string id;
  ControlSignal signal;
  bool operator==(const ControlSignalReceived&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ControlSignalReceived;
    return record<R>("ControlSignalReceived", field("id", &R::id), field("signal", &R::signal));
  }
};
struct ControlSignalApplied {
  std::string id;
  ControlSignal signal;
  bool success = false;
  std::optional<std::string> error;
  bool operator==(const ControlSignalApplied&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ControlSignalApplied;
    return record<R>("ControlSignalApplied", field("id", &R::id), field("signal", &R::signal),
                     field("success", &R::success), field("error", &R::error).skip_if_absent());
  }
};
// lane starts as Execute; payload is any JSON value.
struct ExternalTaskPending {
  std::string id;
  std::string task_id;
  SessionLane lane = SessionLane::Execute;
  std::string command_type;
  ovrin::json::Value payload;
  uint64_t timeout_ms = 0;
  bool operator==(const ExternalTaskPending&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ExternalTaskPending;
    return record<R>("ExternalTaskPending", field("id", &R::id), field("task_id", &R::task_id),
                     field("lane", &R::lane), field("command_type", &R::command_type),
                     field("payload", &R::payload), field("timeout_ms", &R::timeout_ms));
  }
};
struct ExternalTaskCompleted {
  std::string id;
  std::string task_id;
  bool success = false;
  bool operator==(const ExternalTaskCompleted&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ExternalTaskCompleted;
    return record<R>("ExternalTaskCompleted", field("id", &R::id), field("task_id", &R::task_id),
                     field("success", &R::success));
  }
};
}  // namespace orchestrator

// Tagged by "event_type"; every variant carries the sub-agent's `id` right after the tag.
// Written only: no reader.
struct OrchestratorEvent
    : std::variant<orchestrator::SubAgentStarted, orchestrator::SubAgentCompleted,
                   orchestrator::SubAgentStateChanged, orchestrator::SubAgentProgress,
                   orchestrator::SubAgentInternalEvent, orchestrator::PlanningStarted,
                   orchestrator::PlanningCompleted, orchestrator::ToolExecutionStarted,
                   orchestrator::ToolExecutionCompleted, orchestrator::ControlSignalReceived,
                   orchestrator::ControlSignalApplied, orchestrator::ExternalTaskPending,
                   orchestrator::ExternalTaskCompleted> {
  using variant::variant;

  // Indexed by the variant's index(), so the order must match the alternatives exactly, e.g. index
  // 4 gives "sub_agent_internal_event". The size must equal the number of alternatives: a new one
  // needs a tag here.
  static constexpr std::array<std::string_view, 13> kTags = {
      "sub_agent_started",        "sub_agent_completed",      "sub_agent_state_changed",
      "sub_agent_progress",       "sub_agent_internal_event", "planning_started",
      "planning_completed",       "tool_execution_started",   "tool_execution_completed",
      "control_signal_received",  "control_signal_applied",   "external_task_pending",
      "external_task_completed"};

  // The tag of the held alternative, written under "event_type" by the codec.
  std::string_view event_type() const { return kTags[index()]; }
  // The sub-agent's id.
  const std::string& id() const;
};

}  // namespace ovrin::code

namespace ovrin::json {

namespace detail {

// Passes the members of one object through to `out` without the object's own braces, writing
// its top-level key "id" as "event_id": merges a forwarded event into an open object.
template <class Out>
class MergedMembers {
 public:
  // Wraps the writer of an object already opened by the caller; depth_ counts the open objects and
  // arrays of the forwarded value.
  explicit MergedMembers(Out& out) : out_(out) {}

  // The outermost object (depth 0 to 1) is not opened, so its members land in the caller's object;
  // nested ones pass through.
  void begin_object() {
    if (depth_++ > 0) out_.begin_object();
  }
  void end_object() {
    // Going back to depth 0 drops the outer closing brace, leaving the caller's object open for
    // the caller to close.
    if (--depth_ > 0) out_.end_object();
  }
  // Arrays count toward depth, so keys of objects inside an array are never taken for top-level
  // ones.
  void begin_array() {
    ++depth_;
    out_.begin_array();
  }
  void end_array() {
    --depth_;
    out_.end_array();
  }
  // Only keys at depth 1 are the event's own top-level keys: in {"id":"t1","data":{"id":2}} the
  // first becomes "event_id" while the nested "id" stays, so the merged object never holds "id"
  // twice.
  void key(std::string_view k) { out_.key(depth_ == 1 && k == "id" ? "event_id" : k); }
  void null() { out_.null(); }
  void boolean(bool b) { out_.boolean(b); }
  void u64(uint64_t v) { out_.u64(v); }
  void i64(int64_t v) { out_.i64(v); }
  void f64(double v) { out_.f64(v); }
  void f32(float v) { out_.f32(v); }
  void string(std::string_view s) { out_.string(s); }
  void value(const Value& v) { out_.value(v); }
  void fail(Error e) { out_.fail(std::move(e)); }

 private:
  Out& out_;
  int depth_ = 0;
};

}  // namespace detail

template <>
struct Codec<ovrin::code::OrchestratorEvent> {
  using Event = ovrin::code::OrchestratorEvent;
  // The key of the tag written first in every event object.
  static constexpr std::string_view kTagKey = "event_type";

  template <class Out>
  static void write(Out& o, const Event& e) {
    // The variant base is visited; the tag comes from e.event_type(), which indexes kTags.
    std::visit(
        [&](const auto& v) {
          using X = std::decay_t<decltype(v)>;
          // if constexpr keeps the AgentEvent writer to this branch alone; every other alternative
          // is written from its own json_record.
          if constexpr (std::is_same_v<X, ovrin::code::orchestrator::SubAgentInternalEvent>) {
            // Order: tag, then the sub-agent's id, then the event's members, so the id sits right
            // after the tag as for the other alternatives.
            o.begin_object();
            o.key(kTagKey);
            o.string(e.event_type());
            o.key("id");
            o.string(v.id);
            detail::MergedMembers<Out> merged(o);
            Codec<ovrin::code::AgentEvent>::write(merged, v.event);
            o.end_object();
          } else {
            // write_record writes the tag under kTagKey, then the record's fields in their
            // declared order.
            detail::write_record(o, Codec<X>::desc(), v, &kTagKey, e.event_type());
          }
        },
        static_cast<const Event::variant&>(e));
  }
};

}  // namespace ovrin::json
