// The request body of the messages interface, built from a conversation, its system prompt and
// tool definitions. Pure functions; safe from any thread.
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

struct AnthropicRequestSettings {
  std::string model;
  uint64_t max_tokens = 8192;  // always sent
  std::optional<float> temperature;
  std::optional<uint64_t> thinking_budget;  // forces "temperature": 1.0
  bool stream = false;                      // adds "stream": true
  std::optional<ToolChoice> tool_choice{};  // "tool_choice", beside "tools" only
};

// {"name", "description", "input_schema"} per definition, without cache marks.
std::vector<json::Value> anthropic_convert_tools(std::span<const ToolDefinition> tools);
// The whole body. Messages travel in their own JSON form without "reasoning_content"; the system
// prompt (even an empty one) and the last tool carry the ephemeral cache mark. Cannot fail.
json::Value build_anthropic_request_body(std::span<const Message> messages,
                                         std::optional<std::string_view> system,
                                         std::span<const ToolDefinition> tools,
                                         const AnthropicRequestSettings& settings);

}  // namespace ovrin::code
