#include "core/llm/anthropic_request.hpp"

#include <utility>

#include "platform/json/codec.hpp"

namespace ovrin::code {

namespace {

using json::Value;

Value ephemeral() { return Value::object({{"type", "ephemeral"}}); }

}  // namespace

std::vector<Value> anthropic_convert_tools(std::span<const ToolDefinition> tools) {
  std::vector<Value> out;
  out.reserve(tools.size());
  for (const ToolDefinition& t : tools) {
    out.push_back(Value::object(
        {{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}}));
  }
  return out;
}

Value build_anthropic_request_body(std::span<const Message> messages,
                                   std::optional<std::string_view> system,
                                   std::span<const ToolDefinition> tools,
                                   const AnthropicRequestSettings& settings) {
  Value list = Value::array();
  for (const Message& m : messages) {
    Value entry = json::to_value(m);
    // The interface has no place for another provider's reasoning text; thinking travels as
    // blocks of its own.
    entry.as_object().erase("reasoning_content");
    list.push_back(std::move(entry));
  }
  Value body = Value::object({{"model", settings.model}, {"max_tokens", settings.max_tokens}});
  body.insert("messages", std::move(list));
  if (system) {
    Value blocks = Value::array();
    blocks.push_back(
        Value::object({{"type", "text"}, {"text", *system}, {"cache_control", ephemeral()}}));
    body.insert("system", std::move(blocks));
  }
  if (!tools.empty()) {
    Value entries = Value::array();
    for (Value& t : anthropic_convert_tools(tools)) entries.push_back(std::move(t));
    entries.as_array().back().insert("cache_control", ephemeral());
    body.insert("tools", std::move(entries));
    if (settings.tool_choice == ToolChoice::None) {
      body.insert("tool_choice", Value::object({{"type", "none"}}));
    }
  }
  if (settings.temperature) body.insert("temperature", temperature_value(*settings.temperature));
  if (settings.thinking_budget) {
    Value thinking =
        Value::object({{"type", "enabled"}, {"budget_tokens", *settings.thinking_budget}});
    body.insert("thinking", std::move(thinking));
    body.insert("temperature", 1.0);
  }
  if (settings.stream) body.insert("stream", true);
  return body;
}

}  // namespace ovrin::code
