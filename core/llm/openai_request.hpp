// The request body of the chat-completions interface, built from a conversation, its system
// prompt and tool definitions. Safe from any thread; the body writer keeps each message's text in
// the message (see WireTexts) for the requests that follow.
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
// The whole body as compact JSON text: a system entry first when a prompt is given (even an empty one); "tools" only
// when there are some, and "tool_choice" only with them; "temperature" and "max_tokens" only
// when set. Members in ascending key order, as json::to_string writes a value. Each message's
// entries are written once and kept in the message (WireFormat::OpenAiChat). Cannot fail.
std::string write_openai_request_body(std::span<const Message> messages,
                                      std::optional<std::string_view> system,
                                      std::span<const ToolDefinition> tools,
                                      const OpenAiRequestSettings& settings);
// The same body read back as a value (null only if a text in it was not UTF-8).
json::Value build_openai_request_body(std::span<const Message> messages,
                                      std::optional<std::string_view> system,
                                      std::span<const ToolDefinition> tools,
                                      const OpenAiRequestSettings& settings);

}  // namespace ovrin::code
