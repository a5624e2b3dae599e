// The agent turn loop: one call of execute_loop runs one prompt of a session to its end -
// memory recall and context, then turns of model call, compaction and gated tool calls until
// the model answers without tools or a limit is reached. An AgentLoop holds a copy of the
// loop configuration and shared handles to the session's services; it is immutable, so any
// number of runs may use one loop at once. It must outlive every task it starts a run with.
// execute, execute_plan and execute_with_planning are the entry points built on the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_config.hpp"
#include "core/agent/context_query.hpp"
#include "core/agent/lane_queue.hpp"
#include "core/agent/tool_outcome.hpp"
#include "core/llm/llm_client.hpp"
#include "core/records/agent_event.hpp"
#include "core/records/error.hpp"
#include "core/records/message.hpp"
#include "core/records/planning.hpp"
#include "core/tools/executor.hpp"
#include "core/tools/tool.hpp"
#include "platform/base/result.hpp"
#include "platform/log/span.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

using AgentEventSender = rt::mpsc::Sender<AgentEvent>;

inline constexpr std::string_view kAgentLogTarget = "ovrin_code_core::agent";
// Chunks a running tool may queue before it waits for the forwarder.
inline constexpr std::size_t kToolOutputChannelCapacity = 64;
// Times a pre_tool_use hook may ask for a retry before the call is blocked.
inline constexpr uint32_t kMaxHookRetries = 3;
// Entries of the recent-calls list handed to pre_tool_use hooks.
inline constexpr std::size_t kRecentToolCallsKept = 8;
// The run error of a cancelled model call or plan.
inline constexpr std::string_view kCancelledByUser = "Operation cancelled by user";

struct AgentResult {
  std::string text;  // the final answer, sanitised
  std::vector<Message> messages;
  TokenUsage usage;
  uint64_t tool_calls_count = 0;

  bool operator==(const AgentResult&) const = default;
};

// The per-call context of one tool call and, with an event channel, the task that turns the
// call's output chunks into tool_output_delta events.
class CallContext {
 public:
  CallContext(ToolContext ctx) : ctx_(std::move(ctx)) {}  // NOLINT: a plain copy
  CallContext(ToolContext ctx, rt::CancellationToken stop, rt::JoinHandle<void> forwarder)
      : ctx_(std::move(ctx)), stop_(std::move(stop)), forwarder_(std::move(forwarder)) {}

  ToolContext& context() { return ctx_; }
  // Drops this copy's chunk sender, forwards the chunks still queued and waits for the
  // forwarder, so that every delta of the call precedes what the loop sends next.
  rt::Task<void> finish();

 private:
  ToolContext ctx_;
  std::optional<rt::CancellationToken> stop_;
  rt::JoinHandle<void> forwarder_;
};

class AgentLoop {
 public:
  AgentLoop(AgentConfig config, ToolContext tool_context, LlmClientHandle llm_client,
            std::shared_ptr<const ToolExecutor> tool_executor,
            SessionLaneQueueHandle lane_queue = nullptr);

  const AgentConfig& config() const { return config_; }
  const ToolContext& tool_context() const { return tool_context_; }
  const LlmClientHandle& llm_client() const { return llm_client_; }
  const std::shared_ptr<const ToolExecutor>& tool_executor() const { return tool_executor_; }
  const SessionLaneQueueHandle& lane_queue() const { return lane_queue_; }

  // Runs one prompt. `user_text` is appended as a user message unless empty; `prompt` is what
  // hooks, memory, context and events see. With `event_tx` the model call streams and events
  // are sent (a closed channel is ignored); every sender the run made is gone when the task
  // completes. Errors carry the message the run ended with.
  rt::Task<Result<AgentResult, GeneralError>> execute_loop(
      std::vector<Message> history, std::string user_text, std::string prompt,
      std::optional<std::string> session_id, std::optional<AgentEventSender> event_tx,
      std::optional<rt::CancellationToken> cancel,
      log::Span span = log::current_span()) const;

  // One prompt through the turn loop, as both the user message and the reported prompt.
  rt::Task<Result<AgentResult, GeneralError>> execute(
      std::vector<Message> history, std::string prompt, std::optional<std::string> session_id,
      std::optional<AgentEventSender> event_tx, std::optional<rt::CancellationToken> cancel,
      log::Span span = log::current_span()) const;

  // Runs the plan's steps in dependency waves: a lone ready step in the shared conversation, a
  // wave of several at once, each on its own copy, followed by one summary message. Every step
  // runs with the session id and a child of `cancel`; once `cancel` is cancelled no further
  // wave starts and, unless every step had completed, the run fails with "Operation cancelled
  // by user". Otherwise failed steps and a stuck plan still give a result, whose text is the
  // last message's (sanitised); the only other error is "step '{}' not found in plan".
  rt::Task<Result<AgentResult, GeneralError>> execute_plan(
      std::vector<Message> history, ExecutionPlan plan, std::optional<std::string> session_id,
      std::optional<AgentEventSender> event_tx, std::optional<rt::CancellationToken> cancel,
      log::Span span = log::current_span()) const;

  // A session's way to run a prompt: plain execution, or with `planning` a plan written by the
  // model (and, with `goal_tracking`, a goal extracted before and judged after), each planner
  // call replaced by its fallback when it fails. Wrapped in the execute telemetry events and
  // the post_response / on_error notifications. Fails only when the execution fails, or when
  // `cancel` is cancelled before the plan is written; a cancel during the achievement check
  // keeps the result and drops the verdict.
  rt::Task<Result<AgentResult, GeneralError>> execute_with_planning(
      std::vector<Message> history, std::string prompt, std::optional<std::string> session_id,
      std::optional<AgentEventSender> event_tx, std::optional<rt::CancellationToken> cancel,
      log::Span span = log::current_span()) const;

  // build_system_prompt of the configured slots.
  std::string base_system_prompt() const;
  // The base prompt with the MCP tools, the project hint and the context blocks.
  std::string system_prompt_with_context(std::span<const ContextResult> results) const;

  // One call through the lane queue when there is one (a command the queue accepted is never
  // run a second time; only a refused submission falls back), else directly on the executor
  // under the configured tool timeout. `span` receives the tool telemetry.
  rt::Task<Result<ToolResult, GeneralError>> execute_tool_queued(
      std::string name, json::Value args, ToolContext ctx,
      log::Span span = log::current_span()) const;

  // A copy of the loop's context; with `event_tx` it carries a fresh output channel whose
  // chunks (sanitised when a security provider is set) become tool_output_delta events.
  // Must be called on a runtime thread.
  CallContext tool_context_for_call(std::string_view call_id, std::string_view tool_name,
                                    const std::optional<AgentEventSender>& event_tx) const;

  // Detached hook notifications; nothing happens without a hook executor.
  void notify_post_tool_use(std::string session_id, std::string tool_name, std::string output,
                            uint64_t duration_ms, const json::Value& args, bool success) const;
  void notify_post_response(std::string session_id, std::string response_text,
                            uint64_t tool_calls_count, const TokenUsage& usage,
                            uint64_t duration_ms) const;
  void notify_on_error(std::string session_id, std::string message, HookErrorType error_type,
                       json::Value context) const;

 private:
  AgentConfig config_;
  ToolContext tool_context_;
  LlmClientHandle llm_client_;
  std::shared_ptr<const ToolExecutor> tool_executor_;
  SessionLaneQueueHandle lane_queue_;
};

}  // namespace ovrin::code
