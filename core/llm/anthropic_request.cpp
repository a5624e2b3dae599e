/*
 * Builds the messages request body as compact JSON text, writing members by hand in ascending key
 * order so that the text equals what json::to_string would write for the same value. Each message
 * is turned into text by anthropic_message_text and handed to append_message_texts. Each tool
 * definition keeps its entry text per wire format so it is written once. The value form is parsed
 * back from that text, so the text and the value always agree.
 */
#include "core/llm/anthropic_request.hpp"

#include <utility>

#include "core/llm/request_text.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {

namespace {

using json::Value;

// Used for the system block; serialized with sorted keys, it lands beside "text" and "type" in
// that block.
Value ephemeral() { return Value::object({{"type", "ephemeral"}}); }

// A message in its own JSON form (the value's, keys sorted) without "reasoning_content": the
// interface has no place for another provider's reasoning text; thinking travels as blocks of
// its own.
std::string anthropic_message_text(const Message& m) {
  Value entry = json::to_value(m);
  // Going through the value lets the key be dropped from any message before the sorted text is
  // written.
  entry.as_object().erase("reasoning_content");
  return json::to_string(entry);
}

}  // namespace

namespace {

void append_anthropic_tools(std::string& out, std::span<const ToolDefinition> tools) {
  out += '[';
  for (const ToolDefinition& t : tools) {
    // Every entry but the first gets a comma before it; since a span is contiguous, comparing
    // addresses finds the first element.
    if (&t != tools.data()) out += ',';
    // The entry text has keys in ascending order (description, input_schema, name). It never holds
    // the cache mark, so one cached text serves a tool whether or not it is last in a later
    // request.
    const std::string& entry = t.entry_texts.get_or_write(WireFormat::Anthropic, [&t] {
      std::string text = R"({"description":)";
      json::append_escaped(text, t.description);
      text += R"(,"input_schema":)";
      text += json::to_string(t.parameters);
      text += R"(,"name":)";
      json::append_escaped(text, t.name);
      text += '}';
      return text;
    });
    if (&t != &tools.back()) {
      out += entry;
      continue;
    }
    // The last definition carries the cache mark, which sorts first.
    out += R"({"cache_control":{"type":"ephemeral"},)";
    // Skipping the entry's opening '{' splices "cache_control" in as the first key, which keeps
    // the order because it sorts before "description".
    out.append(entry, 1);
  }
  out += ']';
}

}  // namespace

// The calls below run in key order, and `first` decides the commas; a new member must be added at
// its sorted place or the text will differ from the value's form.
std::string write_anthropic_request_body(std::span<const Message> messages,
                                        std::optional<std::string_view> system,
                                        std::span<const ToolDefinition> tools,
                                        const AnthropicRequestSettings& settings) {
  std::string body;
  body += '{';
  bool first = true;
  append_body_member(body, first, "max_tokens", settings.max_tokens);
  append_body_key(body, first, "messages");
  body += '[';
  append_message_texts(body, messages, WireFormat::Anthropic, anthropic_message_text, true);
  body += ']';
  append_body_member(body, first, "model", settings.model);
  // A false stream setting writes no member at all.
  if (settings.stream) append_body_member(body, first, "stream", true);
  if (system) {
    Value blocks = Value::array();
    blocks.push_back(
        Value::object({{"type", "text"}, {"text", *system}, {"cache_control", ephemeral()}}));
    append_body_member(body, first, "system", blocks);
  }
  // A thinking budget forces the temperature.
  if (settings.thinking_budget) {
    // The set temperature is ignored here; the tests expect 0.2 with a budget of 1024 to be sent
    // as 1.0.
    append_body_member(body, first, "temperature", 1.0);
    append_body_member(
        body, first, "thinking",
        Value::object({{"type", "enabled"}, {"budget_tokens", *settings.thinking_budget}}));
  } else if (settings.temperature) {
    // The tests show 0.2f widened to 0.20000000298023224 and infinity written as null.
    append_body_member(body, first, "temperature", temperature_value(*settings.temperature));
  }
  if (!tools.empty()) {
    // Only None is sent; any other choice leaves the member out, and with no tools it is never
    // written.
    if (settings.tool_choice == ToolChoice::None) {
      append_body_member(body, first, "tool_choice", Value::object({{"type", "none"}}));
    }
    append_body_key(body, first, "tools");
    append_anthropic_tools(body, tools);
  }
  body += '}';
  return body;
}

Value build_anthropic_request_body(std::span<const Message> messages,
                                   std::optional<std::string_view> system,
                                   std::span<const ToolDefinition> tools,
                                   const AnthropicRequestSettings& settings) {
  // The text is the one form; the value is read back from it.
  return request_body_value(write_anthropic_request_body(messages, system, tools, settings));
}

}  // namespace ovrin::code
