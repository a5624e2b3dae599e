// The state of one run of the turn loop and its steps, split by concern over turn_loop.cpp,
// run_context.cpp, model_call.cpp, tool_gating.cpp, tool_execution.cpp and loop_events.cpp.
// Internal to the loop. One Run belongs to one execute_loop task and is never shared; what it
// hands to other tasks (recent calls, event senders) is copied or shared with its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/agent/tool_gating.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/time.hpp"

// Logs of the loop go to the run's span: a coroutine has no reliable current span.
#define OVRIN_RUN_LOG(level, run) \
  OVRIN_LOG(::ovrin::log::Level::level, ::ovrin::code::kAgentLogTarget).in_span((run).span)

namespace ovrin::code::loop_detail {

// A task that forwards events into the run's channel until stopped; stopping waits for it.
struct Forwarder {
  rt::CancellationToken stop;
  rt::JoinHandle<void> task;
};

class Run {
 public:
  Run(const AgentLoop& loop, std::vector<Message> history, std::string prompt,
      std::optional<std::string> session_id, std::optional<AgentEventSender> event_tx,
      std::optional<rt::CancellationToken> cancel, log::Span span);

  // turn_loop.cpp: the start steps, the turns and the end of the answer.
  rt::Task<Result<AgentResult, GeneralError>> run(std::string user_text);
  // Ends what the run started (the lane-event forwarder) and drops the run's senders, so that
  // a sub-agent still reporting from a call that was given up reports nothing more.
  rt::Task<void> finish();

  // loop_events.cpp
  bool streams() const { return event_tx_.has_value(); }
  // Awaited send; a closed channel is ignored. Without a channel nothing happens.
  rt::Task<void> send(AgentEvent event);
  // send() of each event in order, emptying `events`: those there is room for go in under one
  // lock, the rest wait for room one by one.
  rt::Task<void> send_all(rt::mpsc::Batch<AgentEvent>& events);
  void start_lane_forwarder();

  // run_context.cpp
  rt::Task<std::string> memory_augmented_prompt(const std::string& base);
  rt::Task<std::string> assemble_system_prompt(const std::string& base,
                                               const std::string& memory_prompt);
  rt::Task<void> notify_turn_complete(const std::string& answer);

  // model_call.cpp
  rt::Task<Result<LlmResponse, GeneralError>> model_call();

  // turn_loop.cpp
  rt::Task<void> maybe_compact(uint64_t used_tokens);

  // tool_gating.cpp: every call of a reply, each ending in one tool-result message.
  rt::Task<Result<void, GeneralError>> run_tool_calls(std::vector<ToolCall> calls);

  // tool_execution.cpp
  // Runs (unless `refused`) and records a call with everything: sanitising, recent calls,
  // post_tool_use, memory, tool_end, the tool-result message.
  rt::Task<void> record_full(const ToolCall& call, const json::Value& args,
                             rt::Clock::time_point start,
                             std::optional<ToolCallOutcome> refused);
  // Runs and records an "ask" call that needed no confirmation.
  rt::Task<void> record_short(const ToolCall& call, const json::Value& args,
                              rt::Clock::time_point start);
  // Independent file writes of one reply, run at once; false when the reply is no such batch.
  rt::Task<bool> parallel_write_batch(const std::vector<ToolCall>& calls);

  std::string sid() const { return session_id_.value_or(std::string()); }

  const AgentLoop& loop_;
  const AgentConfig& cfg_;
  log::Span span;
  std::vector<Message> messages_;
  std::string prompt_;
  std::optional<std::string> session_id_;
  std::optional<AgentEventSender> event_tx_;
  // The run's channel as its tool calls see it (weakly), for the sub-agents they run.
  std::shared_ptr<const AgentEventSender> run_events_;
  std::optional<rt::CancellationToken> cancel_;
  uint64_t turn_ = 0;
  TokenUsage total_usage_;
  uint64_t tool_calls_count_ = 0;
  uint32_t continuation_count_ = 0;
  uint32_t parse_error_count_ = 0;
  std::shared_ptr<RecentToolCalls> recent_ = std::make_shared<RecentToolCalls>();
  std::shared_ptr<const ToolCallGate> call_gate_;
  std::optional<std::string> system_prompt_;
  std::optional<LlmResponse> last_response_;
  std::optional<Forwarder> lane_forwarder_;
  // A streamed model call's batches, kept from turn to turn so that their storage is reused.
  rt::mpsc::Batch<StreamEvent> stream_batch_;
  rt::mpsc::Batch<AgentEvent> delta_batch_;

 private:
  rt::Task<ToolCallOutcome> execute_call(const ToolCall& call, const json::Value& args);
  rt::Task<void> append_result(const ToolCall& call, const ToolCallOutcome& outcome);
  rt::Task<void> remember(const ToolCall& call, const ToolCallOutcome& outcome);
  std::string sanitize(std::string text) const;
};

// Puts `text` in place of the message's text blocks (one block, where the first was), so that
// what is kept of a text is what was returned.
void keep_text_as(Message& message, const std::string& text);
// The same for the last assistant message: the answer of the run that just ended.
void keep_answer_as(std::vector<Message>& messages, const std::string& text);

// Awaited send on a channel that may be absent or closed; failures are ignored.
rt::Task<void> send_event(const std::optional<AgentEventSender>& tx, AgentEvent event);

// Milliseconds since `start`, rounded down.
uint64_t elapsed_ms(rt::Clock::time_point start);

// The counts a hook sees, each saturated to the hooks' 32-bit range.
HookUsage hook_usage(const TokenUsage& u);

}  // namespace ovrin::code::loop_detail
