// AgentEvent: everything observable while the agent works on a prompt (the run and its turns,
// streamed text, tool calls, confirmations, the lane queue, context, memory, sub-agents,
// planning, persistence, side questions), with its JSON object form tagged by "type".
// Plain values: a copy owns all its data. Thread-safety is that of the standard containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records/llm_response.hpp"
#include "core/records/message.hpp"
#include "core/records/planning.hpp"
#include "core/records/settings.hpp"
#include "platform/base/result.hpp"
#include "platform/json/codec_record.hpp"
#include "platform/json/error.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// How many queued events (or the stream items they are made from) a reader along a run's event
// path takes from its channel at once.
inline constexpr std::size_t kEventBatch = 64;

// The variants, in declared order. Events are written, never read back. The 32-bit float
// fields are widened to 64 bits in the JSON value form (not finite: null).
namespace agent_events {

struct AgentStart {
  std::string prompt;
  // The defaulted comparison checks every member in declared order. For records holding
  // json::Value or nested records, it relies on those types being comparable too.
  bool operator==(const AgentStart&) const = default;
  // json_record names the record and maps each JSON key to a member, in order. The "type" key is
  // added by AgentEvent::json_enum, not here. Changing a key string changes what readers of the
  // event stream see; renaming the member alone does not.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AgentStart>("AgentStart", field("prompt", &AgentStart::prompt));
  }
};

struct TurnStart {
  // Defaults to 0, so a default-constructed TurnStart reports turn 0. It is written as a plain
  // JSON number.
  uint64_t turn = 0;
  bool operator==(const TurnStart&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<TurnStart>("TurnStart", field("turn", &TurnStart::turn));
  }
};

struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<TextDelta>("TextDelta", field("text", &TextDelta::text));
  }
};

// Carries no arguments. Those arrive afterwards as ToolInputDelta fragments, which hold no id of
// their own.
struct ToolStart {
  std::string id;
  std::string name;
  bool operator==(const ToolStart&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolStart>("ToolStart", field("id", &ToolStart::id),
                             field("name", &ToolStart::name));
  }
};

// A fragment of the JSON arguments of the tool call begun last.
struct ToolInputDelta {
  std::string delta;
  bool operator==(const ToolInputDelta&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolInputDelta>("ToolInputDelta", field("delta", &ToolInputDelta::delta));
  }
};

struct ToolEnd {
  std::string id;
  std::string name;
  std::string output;
  // A signed 32-bit value, so negative exit codes are written as they are.
  int32_t exit_code = 0;
  // skip_if_absent drops the key entirely when empty. Optional fields without it, such as
  // ConfirmationReceived::reason, are written as null instead.
  std::optional<json::Value> metadata;  // left out when absent
  bool operator==(const ToolEnd&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolEnd>("ToolEnd", field("id", &ToolEnd::id), field("name", &ToolEnd::name),
                           field("output", &ToolEnd::output),
                           field("exit_code", &ToolEnd::exit_code),
                           field("metadata", &ToolEnd::metadata).skip_if_absent());
  }
};

struct ToolOutputDelta {
  std::string id;
  std::string name;
  std::string delta;
  bool operator==(const ToolOutputDelta&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolOutputDelta>("ToolOutputDelta", field("id", &ToolOutputDelta::id),
                                   field("name", &ToolOutputDelta::name),
                                   field("delta", &ToolOutputDelta::delta));
  }
};

struct TurnEnd {
  uint64_t turn = 0;
  // Written as a nested JSON value under "usage".
  TokenUsage usage;
  bool operator==(const TurnEnd&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<TurnEnd>("TurnEnd", field("turn", &TurnEnd::turn),
                           field("usage", &TurnEnd::usage));
  }
};

struct AgentEnd {
  std::string text;
  TokenUsage usage;
  // Absent meta drops the "meta" key rather than writing null, the same rule as ToolEnd::metadata.
  std::optional<LlmResponseMeta> meta;  // left out when absent
  bool operator==(const AgentEnd&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AgentEnd>("AgentEnd", field("text", &AgentEnd::text),
                            field("usage", &AgentEnd::usage),
                            field("meta", &AgentEnd::meta).skip_if_absent());
  }
};

// Inside AgentEvent::json_enum, unqualified Error finds this type rather than json::Error. The
// using-directive for agent_events acts at ovrin::code scope, while the one for json acts at the
// wider ovrin scope.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<Error>("Error", field("message", &Error::message));
  }
};

struct ConfirmationRequired {
  std::string tool_id;
  std::string tool_name;
  // An arbitrary JSON value, copied into the event and written as it stands, whatever its kind.
  json::Value args;
  // Zero by default. This record does not enforce any lower bound.
  uint64_t timeout_ms = 0;  // how long the wait may last
  bool operator==(const ConfirmationRequired&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ConfirmationRequired;
    return record<R>("ConfirmationRequired", field("tool_id", &R::tool_id),
                     field("tool_name", &R::tool_name), field("args", &R::args),
                     field("timeout_ms", &R::timeout_ms));
  }
};

struct ConfirmationReceived {
  std::string tool_id;
  bool approved = false;
  // No skip_if_absent here, so a missing reason is written as "reason": null and the key is always
  // present.
  std::optional<std::string> reason;  // null when absent
  bool operator==(const ConfirmationReceived&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ConfirmationReceived;
    return record<R>("ConfirmationReceived", field("tool_id", &R::tool_id),
                     field("approved", &R::approved), field("reason", &R::reason));
  }
};

struct ConfirmationTimeout {
  std::string tool_id;
  // A plain string, not an enum. Any text placed here is written as given, so the two listed
  // values hold only as long as senders use them.
  std::string action_taken;  // "auto_approved" or "rejected"
  bool operator==(const ConfirmationTimeout&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ConfirmationTimeout;
    return record<R>("ConfirmationTimeout", field("tool_id", &R::tool_id),
                     field("action_taken", &R::action_taken));
  }
};

struct ExternalTaskPending {
  std::string task_id;
  std::string session_id;
  // Written through SessionLane's own codec. A default-constructed event reports the Control lane.
  SessionLane lane = SessionLane::Control;
  std::string command_type;
  // Copied verbatim, like ConfirmationRequired::args.
  json::Value payload;
  uint64_t timeout_ms = 0;
  bool operator==(const ExternalTaskPending&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ExternalTaskPending;
    return record<R>("ExternalTaskPending", field("task_id", &R::task_id),
                     field("session_id", &R::session_id), field("lane", &R::lane),
                     field("command_type", &R::command_type), field("payload", &R::payload),
                     field("timeout_ms", &R::timeout_ms));
  }
};

struct ExternalTaskCompleted {
  std::string task_id;
  std::string session_id;
  // False by default, so a default-constructed completion reads as a failure.
  bool success = false;
  bool operator==(const ExternalTaskCompleted&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ExternalTaskCompleted;
    return record<R>("ExternalTaskCompleted", field("task_id", &R::task_id),
                     field("session_id", &R::session_id), field("success", &R::success));
  }
};

struct PermissionDenied {
  std::string tool_id;
  std::string tool_name;
  // The denied call's arguments as JSON, written unchanged.
  json::Value args;
  std::string reason;
  bool operator==(const PermissionDenied&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = PermissionDenied;
    return record<R>("PermissionDenied", field("tool_id", &R::tool_id),
                     field("tool_name", &R::tool_name), field("args", &R::args),
                     field("reason", &R::reason));
  }
};

struct ContextResolving {
  // An empty list is written as an empty JSON array, not left out.
  std::vector<std::string> providers;
  bool operator==(const ContextResolving&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ContextResolving>("ContextResolving",
                                    field("providers", &ContextResolving::providers));
  }
};

struct ContextResolved {
  // Both counts are unsigned 64-bit and default to 0. Nothing here relates total_tokens to
  // total_items.
  uint64_t total_items = 0;
  uint64_t total_tokens = 0;
  bool operator==(const ContextResolved&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ContextResolved>("ContextResolved",
                                   field("total_items", &ContextResolved::total_items),
                                   field("total_tokens", &ContextResolved::total_tokens));
  }
};

struct CommandDeadLettered {
  std::string command_id;
  std::string command_type;
  // A plain string here, unlike the SessionLane enum in ExternalTaskPending, so any text is
  // written as is.
  std::string lane;
  std::string error;
  // Unsigned 32-bit count. Compare the singular attempt in CommandRetry, which is the number of
  // the attempt about to run, paired with its delay.
  uint32_t attempts = 0;
  bool operator==(const CommandDeadLettered&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = CommandDeadLettered;
    return record<R>("CommandDeadLettered", field("command_id", &R::command_id),
                     field("command_type", &R::command_type), field("lane", &R::lane),
                     field("error", &R::error), field("attempts", &R::attempts));
  }
};

struct CommandRetry {
  std::string command_id;
  std::string command_type;
  std::string lane;
  uint32_t attempt = 0;
  // The wait before the retry, in milliseconds, written as a plain number.
  uint64_t delay_ms = 0;
  bool operator==(const CommandRetry&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = CommandRetry;
    return record<R>("CommandRetry", field("command_id", &R::command_id),
                     field("command_type", &R::command_type), field("lane", &R::lane),
                     field("attempt", &R::attempt), field("delay_ms", &R::delay_ms));
  }
};

struct QueueAlert {
  // Free-form strings. No set of levels or alert types is enforced here.
  std::string level;
  std::string alert_type;
  std::string message;
  bool operator==(const QueueAlert&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<QueueAlert>("QueueAlert", field("level", &QueueAlert::level),
                              field("alert_type", &QueueAlert::alert_type),
                              field("message", &QueueAlert::message));
  }
};

// The whole task list of the session, sent on every change.
struct TaskUpdated {
  std::string session_id;
  // Always written as a JSON array of Task values. An empty vector gives [], meaning the session
  // has no tasks rather than "unchanged".
  std::vector<Task> tasks;
  bool operator==(const TaskUpdated&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<TaskUpdated>("TaskUpdated", field("session_id", &TaskUpdated::session_id),
                               field("tasks", &TaskUpdated::tasks));
  }
};

struct MemoryStored {
  std::string memory_id;
  std::string memory_type;
  // Widened to 64 bits when written. For example, 0.7f is exactly 0.699999988079071044921875, so
  // readers see that value rather than 0.7. A NaN or infinite importance is written as null.
  float importance = 0.0f;
  std::vector<std::string> tags;
  bool operator==(const MemoryStored&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = MemoryStored;
    return record<R>("MemoryStored", field("memory_id", &R::memory_id),
                     field("memory_type", &R::memory_type), field("importance", &R::importance),
                     field("tags", &R::tags));
  }
};

struct MemoryRecalled {
  std::string memory_id;
  std::string content;
  // The same float rule as MemoryStored::importance: widened, and written as null when not finite.
  float relevance = 0.0f;
  bool operator==(const MemoryRecalled&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = MemoryRecalled;
    return record<R>("MemoryRecalled", field("memory_id", &R::memory_id),
                     field("content", &R::content), field("relevance", &R::relevance));
  }
};

struct MemoriesSearched {
  // Written as null, not dropped, when there was no text query, for example when searching by tags
  // alone.
  std::optional<std::string> query;  // null when absent
  std::vector<std::string> tags;
  // The number of memories the search returned, independent of the size of tags.
  uint64_t result_count = 0;
  bool operator==(const MemoriesSearched&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = MemoriesSearched;
    return record<R>("MemoriesSearched", field("query", &R::query), field("tags", &R::tags),
                     field("result_count", &R::result_count));
  }
};

struct MemoryCleared {
  std::string tier;
  // Unsigned count of memories removed from the named tier. A clear that removed nothing reports
  // 0.
  uint64_t count = 0;
  bool operator==(const MemoryCleared&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<MemoryCleared>("MemoryCleared", field("tier", &MemoryCleared::tier),
                                 field("count", &MemoryCleared::count));
  }
};

struct SubagentStart {
  std::string task_id;
  std::string session_id;
  // Lets a reader attach the sub-agent's session to the session that started it.
  std::string parent_session_id;
  std::string agent;
  std::string description;
  bool operator==(const SubagentStart&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = SubagentStart;
    return record<R>("SubagentStart", field("task_id", &R::task_id),
                     field("session_id", &R::session_id),
                     field("parent_session_id", &R::parent_session_id), field("agent", &R::agent),
                     field("description", &R::description));
  }
};

struct SubagentProgress {
  std::string task_id;
  std::string session_id;
  std::string status;
  // Always written under "metadata", whatever JSON value it holds.
  json::Value metadata;
  bool operator==(const SubagentProgress&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = SubagentProgress;
    return record<R>("SubagentProgress", field("task_id", &R::task_id),
                     field("session_id", &R::session_id), field("status", &R::status),
                     field("metadata", &R::metadata));
  }
};

struct SubagentEnd {
  std::string task_id;
  std::string session_id;
  std::string agent;
  std::string output;
  // False by default.
  bool success = false;
  bool operator==(const SubagentEnd&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = SubagentEnd;
    return record<R>("SubagentEnd", field("task_id", &R::task_id),
                     field("session_id", &R::session_id), field("agent", &R::agent),
                     field("output", &R::output), field("success", &R::success));
  }
};

struct PlanningStart {
  std::string prompt;
  bool operator==(const PlanningStart&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<PlanningStart>("PlanningStart", field("prompt", &PlanningStart::prompt));
  }
};

struct PlanningEnd {
  // The full plan is nested under "plan" through ExecutionPlan's own codec.
  ExecutionPlan plan;
  // Set independently of plan.steps. Nothing here keeps the two equal.
  uint64_t estimated_steps = 0;
  bool operator==(const PlanningEnd&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<PlanningEnd>("PlanningEnd", field("plan", &PlanningEnd::plan),
                               field("estimated_steps", &PlanningEnd::estimated_steps));
  }
};

struct StepStart {
  std::string step_id;
  std::string description;
  // No check ties step_number to total_steps. Senders must keep step_number within 1..total_steps
  // themselves if readers depend on it.
  uint64_t step_number = 0;
  uint64_t total_steps = 0;
  bool operator==(const StepStart&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = StepStart;
    return record<R>("StepStart", field("step_id", &R::step_id),
                     field("description", &R::description), field("step_number", &R::step_number),
                     field("total_steps", &R::total_steps));
  }
};

struct StepEnd {
  std::string step_id;
  // Written through TaskStatus's codec. It defaults to Pending, so a StepEnd built without a
  // status reports Pending.
  TaskStatus status = TaskStatus::Pending;
  uint64_t step_number = 0;
  uint64_t total_steps = 0;
  bool operator==(const StepEnd&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = StepEnd;
    return record<R>("StepEnd", field("step_id", &R::step_id), field("status", &R::status),
                     field("step_number", &R::step_number), field("total_steps", &R::total_steps));
  }
};

struct GoalExtracted {
  // The whole AgentGoal, nested under "goal".
  AgentGoal goal;
  bool operator==(const GoalExtracted&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<GoalExtracted>("GoalExtracted", field("goal", &GoalExtracted::goal));
  }
};

struct GoalProgress {
  std::string goal;
  // A 32-bit float, widened when written and null if not finite. The range of values is not
  // constrained here.
  float progress = 0.0f;
  uint64_t completed_steps = 0;
  uint64_t total_steps = 0;
  bool operator==(const GoalProgress&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = GoalProgress;
    return record<R>("GoalProgress", field("goal", &R::goal), field("progress", &R::progress),
                     field("completed_steps", &R::completed_steps),
                     field("total_steps", &R::total_steps));
  }
};

struct GoalAchieved {
  std::string goal;
  uint64_t total_steps = 0;
  // Signed 64-bit, unlike the unsigned counters in this record.
  int64_t duration_ms = 0;
  bool operator==(const GoalAchieved&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = GoalAchieved;
    return record<R>("GoalAchieved", field("goal", &R::goal), field("total_steps", &R::total_steps),
                     field("duration_ms", &R::duration_ms));
  }
};

struct ContextCompacted {
  std::string session_id;
  uint64_t before_messages = 0;
  uint64_t after_messages = 0;
  // Widened like the other floats. A NaN here is written as "percent_before": null.
  float percent_before = 0.0f;  // how full the context was before
  bool operator==(const ContextCompacted&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = ContextCompacted;
    return record<R>("ContextCompacted", field("session_id", &R::session_id),
                     field("before_messages", &R::before_messages),
                     field("after_messages", &R::after_messages),
                     field("percent_before", &R::percent_before));
  }
};

struct PersistenceFailed {
  std::string session_id;
  std::string operation;
  std::string error;
  bool operator==(const PersistenceFailed&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = PersistenceFailed;
    return record<R>("PersistenceFailed", field("session_id", &R::session_id),
                     field("operation", &R::operation), field("error", &R::error));
  }
};

// The answer to a side question asked during the session.
struct BtwAnswer {
  std::string question;
  std::string answer;
  // Usage spent on the side question alone, nested like TurnEnd::usage.
  TokenUsage usage;
  bool operator==(const BtwAnswer&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<BtwAnswer>("BtwAnswer", field("question", &BtwAnswer::question),
                             field("answer", &BtwAnswer::answer),
                             field("usage", &BtwAnswer::usage));
  }
};

}  // namespace agent_events

// A std::variant with added JSON metadata. The inherited constructors let any record convert
// implicitly into an AgentEvent. index() follows the order of the alternatives listed here, and
// tag() looks up the tag list by that index. The alt<> list in json_enum must therefore keep
// exactly this order. For example, index 5 is ToolEnd and must map to "tool_end".
struct AgentEvent
    : std::variant<
          agent_events::AgentStart, agent_events::TurnStart, agent_events::TextDelta,
          agent_events::ToolStart, agent_events::ToolInputDelta, agent_events::ToolEnd,
          agent_events::ToolOutputDelta, agent_events::TurnEnd, agent_events::AgentEnd,
          agent_events::Error, agent_events::ConfirmationRequired,
          agent_events::ConfirmationReceived, agent_events::ConfirmationTimeout,
          agent_events::ExternalTaskPending, agent_events::ExternalTaskCompleted,
          agent_events::PermissionDenied, agent_events::ContextResolving,
          agent_events::ContextResolved, agent_events::CommandDeadLettered,
          agent_events::CommandRetry, agent_events::QueueAlert, agent_events::TaskUpdated,
          agent_events::MemoryStored, agent_events::MemoryRecalled, agent_events::MemoriesSearched,
          agent_events::MemoryCleared, agent_events::SubagentStart, agent_events::SubagentProgress,
          agent_events::SubagentEnd, agent_events::PlanningStart, agent_events::PlanningEnd,
          agent_events::StepStart, agent_events::StepEnd, agent_events::GoalExtracted,
          agent_events::GoalProgress, agent_events::GoalAchieved, agent_events::ContextCompacted,
          agent_events::PersistenceFailed, agent_events::BtwAnswer> {
  using variant::variant;

  // Kept equal to the number of alternatives by hand. Adding an event means adding it to the
  // variant, to json_enum and to this count.
  static constexpr size_t kVariants = 39;

  // The "type" tag of the held variant ("agent_start", "tool_end", ...).
  std::string_view tag() const;

  // internally_tagged writes "type" into the same object as the record's own keys, so no record
  // may have a field named "type". tag() builds its tag list from this description once and keeps
  // it in a function-local static.
  static constexpr auto json_enum() {
    using namespace ovrin::json;
    using namespace agent_events;
    return internally_tagged<AgentEvent>(
        "AgentEvent", "type", alt<AgentStart>("agent_start"), alt<TurnStart>("turn_start"),
        alt<TextDelta>("text_delta"), alt<ToolStart>("tool_start"),
        alt<ToolInputDelta>("tool_input_delta"), alt<ToolEnd>("tool_end"),
        alt<ToolOutputDelta>("tool_output_delta"), alt<TurnEnd>("turn_end"),
        alt<AgentEnd>("agent_end"), alt<Error>("error"),
        alt<ConfirmationRequired>("confirmation_required"),
        alt<ConfirmationReceived>("confirmation_received"),
        alt<ConfirmationTimeout>("confirmation_timeout"),
        alt<ExternalTaskPending>("external_task_pending"),
        alt<ExternalTaskCompleted>("external_task_completed"),
        alt<PermissionDenied>("permission_denied"), alt<ContextResolving>("context_resolving"),
        alt<ContextResolved>("context_resolved"), alt<CommandDeadLettered>("command_dead_lettered"),
        alt<CommandRetry>("command_retry"), alt<QueueAlert>("queue_alert"),
        alt<TaskUpdated>("task_updated"), alt<MemoryStored>("memory_stored"),
        alt<MemoryRecalled>("memory_recalled"), alt<MemoriesSearched>("memories_searched"),
        alt<MemoryCleared>("memory_cleared"), alt<SubagentStart>("subagent_start"),
        alt<SubagentProgress>("subagent_progress"), alt<SubagentEnd>("subagent_end"),
        alt<PlanningStart>("planning_start"), alt<PlanningEnd>("planning_end"),
        alt<StepStart>("step_start"), alt<StepEnd>("step_end"),
        alt<GoalExtracted>("goal_extracted"), alt<GoalProgress>("goal_progress"),
        alt<GoalAchieved>("goal_achieved"), alt<ContextCompacted>("context_compacted"),
        alt<PersistenceFailed>("persistence_failed"), alt<BtwAnswer>("btw_answer"));
  }
};

// The event as one JSON object value: "type" and the variant's fields, members in byte order
// of the keys. 32-bit floats are widened to 64-bit numbers, or null when not finite. Fails only
// when writing a nested value fails.
Result<json::Value, json::Error> to_json_value(const AgentEvent& event);

}  // namespace ovrin::code
