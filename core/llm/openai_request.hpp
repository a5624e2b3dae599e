// The request body of the chat-completions interface, built from a conversation, its system
// prompt and tool definitions. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/message.hpp"
#include "core/records/wire_common.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// The client settings a request body carries.
struct OpenAiRequestSettings {
  std::string model;
  std::optional<float> temperature;
  std::optional<uint64_t> max_tokens;
  bool stream = false;  // adds "stream": true and "stream_options": {"include_usage": true}
  std::optional<ToolChoice> tool_choice{};  // "tool_choice", beside "tools" only
};

// One chat message entry per conversation message, except that every tool-result block becomes
// its own "tool" entry (in order) and the other blocks of that message follow as one further
// entry. Thinking blocks are left out: only their own provider reads them.
std::vector<json::Value> openai_convert_messages(std::span<const Message> messages);
// {"type": "function", "function": {"name", "description", "parameters"}} per definition.
std::vector<json::Value> openai_convert_tools(std::span<const ToolDefinition> tools);
// The whole body: a system entry first when a prompt is given (even an empty one); "tools" only
// when there are some, and "tool_choice" only with them; "temperature" and "max_tokens" only
// when set. Cannot fail.
json::Value build_openai_request_body(std::span<const Message> messages,
                                      std::optional<std::string_view> system,
                                      std::span<const ToolDefinition> tools,
                                      const OpenAiRequestSettings& settings);

}  // namespace ovrin::code
