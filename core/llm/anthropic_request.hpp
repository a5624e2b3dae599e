// The request body of the messages interface, built from a conversation, its system prompt and
// tool definitions. Safe from any thread; the body writer keeps each message's text in the
// message (see WireTexts) for the requests that follow.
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

// The whole body as compact JSON text, members in ascending key order as json::to_string
// writes a value. Messages travel in their own JSON form without "reasoning_content"; the system
// prompt (even an empty one) and the last tool carry the ephemeral cache mark. Each message's
// text is written once and kept in the message (WireFormat::Anthropic). Cannot fail.
std::string write_anthropic_request_body(std::span<const Message> messages,
                                         std::optional<std::string_view> system,
                                         std::span<const ToolDefinition> tools,
                                         const AnthropicRequestSettings& settings);
// The same body read back as a value (null only if a text in it was not UTF-8).
json::Value build_anthropic_request_body(std::span<const Message> messages,
                                         std::optional<std::string_view> system,
                                         std::span<const ToolDefinition> tools,
                                         const AnthropicRequestSettings& settings);

}  // namespace ovrin::code
