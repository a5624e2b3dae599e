/*
 * Builds the text, request and single model call behind a side question.
 * format_side_question_context turns a snapshot into titled sections through add_section, with
 * active_tool_lines and queue_lines producing the lines for running tools and queue load.
 * build_side_question_request appends the optional context message and the question to the given
 * history. ask_side_question trims the question and returns the answer as a result.
 * stream_side_question sends the same call's outcome to a caller as events instead.
 */
#include "core/session/side_question.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "core/agent/status_lines.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

namespace {

// An empty `lines` appends nothing, so an empty section leaves no title and no separator. The
// blank-line separator is added only once `out` already holds a section, so the first section
// starts at the very top.
void add_section(std::string& out, std::string_view title, std::vector<std::string> lines,
                 bool sort) {
  if (lines.empty()) return;
  if (sort) std::sort(lines.begin(), lines.end());
  if (!out.empty()) out += "\n\n";
  out += title;
  for (const std::string& line : lines) {
    out += '\n';
    out += line;
  }
}

std::vector<std::string> active_tool_lines(std::span<const ActiveToolEntry> tools,
                                           uint64_t now_ms) {
  std::vector<std::string> out;
  out.reserve(tools.size());
  for (const ActiveToolEntry& t : tools) {
    // Clamped to zero when the start is not before `now_ms`, so the unsigned subtraction cannot
    // wrap. For example, a start of 1500 with now 1000 gives 0; with now 2500 it gives
    // running_for=1000ms.
    const uint64_t running = now_ms > t.started_at_ms ? now_ms - t.started_at_ms : 0;
    out.push_back(fmt::format("- {} [{}] running_for={}ms", t.name, t.id, running));
  }
  return out;
}

std::vector<std::string> queue_lines(const std::optional<QueueLoad>& queue) {
  std::vector<std::string> out;
  if (!queue) return out;
  // When all three totals are zero the queue is idle, and the section is dropped even if lanes are
  // listed.
  if (queue->total_active == 0 && queue->total_pending == 0 && queue->external_pending == 0) {
    return out;
  }
  for (const QueueLoad::Lane& lane : queue->lanes) {
    // Lanes for which lane_status_line yields nothing are left out.
    if (auto line = lane_status_line(lane.lane, lane.active, lane.pending, lane.handler_mode)) {
      out.push_back(std::move(*line));
    }
  }
  std::sort(out.begin(), out.end());
  // The totals line leads; only the lane lines are sorted.
  out.insert(out.begin(),
             fmt::format("active={}, pending={}, external_pending={}", queue->total_active,
                         queue->total_pending, queue->external_pending));
  return out;
}

bool is_tool_block(const ContentBlock& block) {
  // Either kind of tool block counts.
  return std::holds_alternative<ToolUseBlock>(block) ||
         std::holds_alternative<ToolResultBlock>(block);
}

}  // namespace

std::string format_side_question_context(const SideQuestionSnapshot& snapshot) {
  std::string out;
  add_section(out, "[active tools]", active_tool_lines(snapshot.active_tools, snapshot.now_ms),
              true);

  std::vector<std::string> confirmations;
  for (const PendingConfirmation& c : snapshot.confirmations) {
    confirmations.push_back(format_pending_confirmation_line(c));
  }
  add_section(out, "[pending confirmations]", std::move(confirmations), true);

  // Passed unsorted because queue_lines has already sorted the lane lines and placed the totals
  // line first; sorting again would move the totals line.
  add_section(out, "[session queue]", queue_lines(snapshot.queue), false);

  std::vector<std::string> external;
  for (const ExternalTask& t : snapshot.external_tasks) {
    external.push_back(format_external_task_line(t, snapshot.steady_now));
  }
  add_section(out, "[pending external tasks]", std::move(external), true);

  std::vector<std::string> tasks;
  for (const Task& t : snapshot.tracked_tasks) {
    // Tasks that format_open_task_line yields nothing for are skipped, and the rest keep their
    // stored order.
    if (auto line = format_open_task_line(t)) tasks.push_back(std::move(*line));
  }
  add_section(out, "[tracked tasks]", std::move(tasks), false);
  return out;
}

Result<std::string, CodeError> trim_side_question(std::string_view question) {
  std::string_view trimmed = text::trim(question);
  // A question of white space alone, such as "  \n", ends up here.
  if (trimmed.empty()) return unexpected(CodeError::session("btw: question cannot be empty"));
  return std::string(trimmed);
}

bool has_tool_blocks(std::span<const Message> messages) {
  return std::any_of(messages.begin(), messages.end(), [](const Message& m) {
    return std::any_of(m.content.begin(), m.content.end(), is_tool_block);
  });
}

SideQuestionRequest build_side_question_request(std::vector<Message> history,
                                                std::string_view runtime_context,
                                                std::string_view question,
                                                std::span<const ToolDefinition> tools) {
  SideQuestionRequest request;
  // Definitions are attached only when the history already holds tool blocks. The choice None lets
  // them travel with the request without letting the model call any of them.
  if (has_tool_blocks(history)) {
    request.tools.assign(tools.begin(), tools.end());
    request.tool_choice = ToolChoice::None;
  }
  request.messages = std::move(history);
  // An empty context adds no message, so the question follows the history directly.
  if (!runtime_context.empty()) {
    std::string text(kRuntimeContextPreamble);
    text += kRuntimeContextTitle;
    text += '\n';
    text += runtime_context;
    request.messages.push_back(Message::user(text));
  }
  request.messages.push_back(Message::user(question));
  request.system = std::string(kSideQuestionSystemPrompt);
  return request;
}

rt::Task<Result<BtwResult, CodeError>> ask_side_question(LlmClientHandle client,
                                                         std::vector<Message> history,
                                                         std::string question,
                                                         std::string runtime_context,
                                                         ToolDefinitions tools) {
  Result<std::string, CodeError> trimmed = trim_side_question(question);
  // A blank question fails before any request is built or sent.
  if (!trimmed) co_return unexpected(std::move(trimmed).error());
  SideQuestionRequest request =
      build_side_question_request(std::move(history), runtime_context, *trimmed, tools);
  Result<LlmResponse, GeneralError> reply =
      co_await client->complete(request.messages, request.system, request.tools,
                                request.tool_choice);
  if (!reply) {
    co_return unexpected(
        CodeError::llm("btw: ephemeral LLM call failed: " + reply.error().message()));
  }
  co_return BtwResult{std::move(*trimmed), reply->text(), reply->usage};
}

rt::Task<void> stream_side_question(std::vector<Message> history, std::string question,
                                    LlmClientHandle client, AgentEventSender caller,
                                    ToolDefinitions tools) {
  SideQuestionRequest request =
      build_side_question_request(std::move(history), {}, question, tools);
  Result<LlmResponse, GeneralError> reply =
      co_await client->complete(request.messages, request.system, request.tools,
                                request.tool_choice);
  // On failure only this one error event goes out, with no btw_answer and no agent_end. The send
  // result is ignored.
  if (!reply) {
    AgentEvent failed = agent_events::Error{"btw failed: " + reply.error().message()};
    (void)co_await caller.send(std::move(failed));
    co_return;
  }
  std::string answer = reply->text();
  AgentEvent answered = agent_events::BtwAnswer{std::move(question), answer, reply->usage};
  (void)co_await caller.send(std::move(answered));
  // agent_end repeats the answer text with zero usage; the call's real usage travels only in the
  // btw_answer event.
  AgentEvent end = agent_events::AgentEnd{std::move(answer), TokenUsage{}, std::nullopt};
  (void)co_await caller.send(std::move(end));
}

}  // namespace ovrin::code
