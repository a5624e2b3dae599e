/*
 * Implements duration truncation and the reply accessors; tool_calls walks the message content and
 * copies each ToolUse block into a ToolCall.
 */
#include "core/records/llm_response.hpp"

namespace ovrin::code {

uint64_t whole_millis(std::chrono::nanoseconds d) {
  // Checked first so the unsigned cast never sees a negative count.
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string LlmResponse::text() const { return message.text(); }

std::vector<ToolCall> LlmResponse::tool_calls() const {
  std::vector<ToolCall> calls;
  for (const ContentBlock& block : message.content) {
    if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
      calls.push_back(ToolCall{use->id, use->name, use->input});
    }
  }
  return calls;
}

}  // namespace ovrin::code
