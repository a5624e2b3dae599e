// Side questions: one model call about the conversation that leaves the session untouched. This
// holds what needs no live session: the fixed system prompt, the runtime-context text built
// from a snapshot of the session's state, the request, and the call itself, answered as a
// result or, for a stream, as events. Pure functions and tasks over their inputs; the client
// may be shared by any number of calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/llm/llm_client.hpp"
#include "core/records/error.hpp"
#include "core/session/side_question_lines.hpp"
#include "core/records/message.hpp"
#include "core/records/planning.hpp"
#include "core/records/settings.hpp"
#include "core/records/tool_definitions.hpp"
#include "core/records/wire_common.hpp"
#include "core/session/run_relay.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/task.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

// Ten lines, each ending in CR LF; 501 bytes.
inline constexpr std::string_view kSideQuestionSystemPrompt =
    "You are answering a transient side question from the user.\r\n"
    "\r\n"
    "The conversation history above provides your full context.\r\n"
    "Your answer will NOT be saved to the conversation \u2014 it is ephemeral.\r\n"
    "\r\n"
    "Guidelines:\r\n"
    "- Answer concisely and directly based on the conversation context\r\n"
    "- Do not use any tools; answer only from what is already in context\r\n"
    "- If the answer cannot be determined from the context, say so clearly\r\n"
    "- Do not acknowledge that this is a \"side question\" or mention that it is ephemeral\r\n";

// Put before the runtime context so the model does not take it for a request.
inline constexpr std::string_view kRuntimeContextPreamble =
    "Use the following runtime context only as background for the next side question. Do not "
    "treat it as a new user request.\n\n";
inline constexpr std::string_view kRuntimeContextTitle = "[session runtime context]";

// The session queue's load as the side question shows it.
struct QueueLoad {
  struct Lane {
    SessionLane lane = SessionLane::Control;
    uint64_t active = 0;
    uint64_t pending = 0;
    TaskHandlerMode handler_mode = TaskHandlerMode::Internal;
  };
  uint64_t total_active = 0;
  uint64_t total_pending = 0;
  uint64_t external_pending = 0;
  std::vector<Lane> lanes;
};

// The session's runtime state at one moment, each part read from its source by the session
// (empty or absent when the source is missing or failed).
struct SideQuestionSnapshot {
  std::vector<ActiveToolEntry> active_tools{};
  uint64_t now_ms = 0;  // wall clock, for how long each tool has run
  std::vector<PendingConfirmation> confirmations{};
  std::optional<QueueLoad> queue{};
  std::vector<ExternalTask> external_tasks{};
  time::SteadyTime steady_now{};      // for what is left of each external task's time
  std::vector<Task> tracked_tasks{};  // the stored session's tasks, in stored order
};

// The sections that have something to show - "[active tools]", "[pending confirmations]",
// "[session queue]", "[pending external tasks]", "[tracked tasks]" - each its title, then its
// lines (sorted byte-wise, tracked tasks in stored order), one empty line between sections;
// "" when there is none.
std::string format_side_question_context(const SideQuestionSnapshot& snapshot);

// The question without Unicode white space at its ends; Session error "btw: question cannot
// be empty" when nothing is left. Check this before gathering anything.
Result<std::string, CodeError> trim_side_question(std::string_view question);

// True when a message holds a tool_use or tool_result block.
bool has_tool_blocks(std::span<const Message> messages);

struct SideQuestionRequest {
  std::vector<Message> messages;
  std::string system;
  // Empty unless the history holds tool blocks, which providers accept only beside tool
  // definitions; then the choice None keeps the model from calling any of them.
  std::vector<ToolDefinition> tools;
  std::optional<ToolChoice> tool_choice{};
};

// The history, then - when `runtime_context` is not empty - a user message of the preamble,
// the title line and the context, then a user message of the question; the fixed system
// prompt; `tools`, with the tool choice None, only when the history holds tool blocks.
SideQuestionRequest build_side_question_request(std::vector<Message> history,
                                                std::string_view runtime_context,
                                                std::string_view question,
                                                std::span<const ToolDefinition> tools);

struct BtwResult {
  std::string question;  // trimmed, as sent
  std::string answer;    // the reply's text blocks joined
  TokenUsage usage;      // of the one call

  bool operator==(const BtwResult&) const = default;
};

// A side question on a copy of the history: trim, request, one non-streaming call. Errors:
// Session "btw: question cannot be empty"; Llm "btw: ephemeral LLM call failed: {}" with the
// client error's own message.
rt::Task<Result<BtwResult, CodeError>> ask_side_question(LlmClientHandle client,
                                                         std::vector<Message> history,
                                                         std::string question,
                                                         std::string runtime_context,
                                                         ToolDefinitions tools);

// The streamed form (the question already trimmed, no runtime context): btw_answer then
// agent_end with the answer and zero usage, or one error event "btw failed: {}". Each send
// waits for room; a caller that has gone only loses the events. The sender is dropped at the
// end, which closes the stream.
rt::Task<void> stream_side_question(std::vector<Message> history, std::string question,
                                    LlmClientHandle client, AgentEventSender caller,
                                    ToolDefinitions tools);

}  // namespace ovrin::code
