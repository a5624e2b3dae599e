#include "core/llm/openai_request.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/llm/request_text.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {

namespace {

using json::Value;

bool is_thinking(const ContentBlock& b) {
  return std::holds_alternative<ThinkingBlock>(b) ||
         std::holds_alternative<RedactedThinkingBlock>(b);
}

// The arguments always travel as compact JSON text, whatever kind the input is.
Value function_of(const ToolUseBlock& use) {
  return Value::object({{"name", use.name}, {"arguments", json::to_string(use.input)}});
}

Value image_part(const ImageSource& source) {
  // The source's own type is not consulted: the wire always wants base64 data URLs.
  std::string url = "data:" + source.media_type + ";base64," + source.data;
  return Value::object({{"type", "image_url"}, {"image_url", Value::object({{"url", url}})}});
}

// Only called for the blocks left after tool results and thinking are taken out.
Value content_part(const ContentBlock& block) {
  return std::visit(
      Overloaded{
          [](const TextBlock& b) { return Value::object({{"type", "text"}, {"text", b.text}}); },
          [](const ImageBlock& b) { return image_part(b.source); },
          [](const ToolUseBlock& b) {
            return Value::object(
                {{"type", "function"}, {"id", b.id}, {"function", function_of(b)}});
          },
          [](const auto&) { return Value::object(); },
      },
      static_cast<const ContentBlock::variant&>(block));
}

// A lone text is a plain string; a lone image keeps its part; a lone tool use gives "" (its
// call travels in "tool_calls"); anything else is the array of parts.
Value content_value(const std::vector<const ContentBlock*>& blocks) {
  if (blocks.size() == 1) {
    const ContentBlock& only = *blocks.front();
    if (auto* text = std::get_if<TextBlock>(&only)) return text->text;
    if (std::holds_alternative<ToolUseBlock>(only)) return "";
  }
  Value parts = Value::array();
  for (const ContentBlock* b : blocks) parts.push_back(content_part(*b));
  return parts;
}

std::string tool_result_text(const ToolResultContentField& content) {
  if (const std::string* text = content.text()) return *text;
  std::string out;
  bool first = true;
  for (const ToolResultContent& part : *content.parts()) {
    const auto* text = std::get_if<TextBlock>(&part);
    if (!text) continue;  // images cannot travel in a tool message
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

// The entries are written as text, in json::to_string's compact layout and key order.

void write_tool_message(std::string& out, const ToolResultBlock& result) {
  out += R"({"content":)";
  json::append_escaped(out, tool_result_text(result.content));
  out += R"(,"role":"tool","tool_call_id":)";
  json::append_escaped(out, result.tool_use_id);
  out += '}';
}

void write_tool_call(std::string& out, const ToolUseBlock& use) {
  out += R"({"function":{"arguments":)";
  json::append_escaped(out, json::to_string(use.input));
  out += R"(,"name":)";
  json::append_escaped(out, use.name);
  out += R"(},"id":)";
  json::append_escaped(out, use.id);
  out += R"(,"type":"function"})";
}

void write_content(std::string& out, const std::vector<const ContentBlock*>& blocks) {
  if (blocks.size() == 1) {
    if (auto* text = std::get_if<TextBlock>(blocks.front())) {
      json::append_escaped(out, text->text);
      return;
    }
  }
  out += json::to_string(content_value(blocks));
}

void write_chat_entry(std::string& out, const Message& m,
                      const std::vector<const ContentBlock*>& blocks) {
  out += R"({"content":)";
  if (m.role != "assistant") {
    write_content(out, blocks);
    out += R"(,"role":)";
    json::append_escaped(out, m.role);
    out += '}';
    return;
  }
  const bool calls = std::any_of(blocks.begin(), blocks.end(), [](const ContentBlock* b) {
    return std::holds_alternative<ToolUseBlock>(*b);
  });
  if (calls) {
    std::string text;
    for (const ContentBlock* b : blocks) {
      if (auto* t = std::get_if<TextBlock>(b)) text += t->text;
    }
    json::append_escaped(out, text);
  } else {
    write_content(out, blocks);
  }
  out += R"(,"reasoning_content":)";
  json::append_escaped(out, m.reasoning_content.value_or(""));
  out += R"(,"role":"assistant")";
  if (calls) {
    out += R"(,"tool_calls":[)";
    bool first = true;
    for (const ContentBlock* b : blocks) {
      const auto* use = std::get_if<ToolUseBlock>(b);
      if (!use) continue;
      if (!std::exchange(first, false)) out += ',';
      write_tool_call(out, *use);
    }
    out += ']';
  }
  out += '}';
}

// A message's entries as compact texts joined by commas, ready to go inside the list.
std::string openai_entries_text(const Message& m) {
  std::vector<const ContentBlock*> rest;
  std::string text;
  bool had_results = false;
  for (const ContentBlock& b : m.content) {
    if (auto* result = std::get_if<ToolResultBlock>(&b)) {
      if (!text.empty()) text += ',';
      write_tool_message(text, *result);
      had_results = true;
    } else if (!is_thinking(b)) {
      rest.push_back(&b);
    }
  }
  if (had_results && rest.empty()) return text;
  if (!text.empty()) text += ',';
  write_chat_entry(text, m, rest);
  return text;
}

}  // namespace

std::vector<Value> openai_convert_messages(std::span<const Message> messages) {
  std::vector<Value> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    Value entries = request_body_value("[" + openai_entries_text(m) + "]");
    if (!entries.is_array()) continue;
    for (Value& entry : entries.as_array()) out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// The kept entry text of each tool definition (written on first use).
std::vector<const std::string*> openai_tool_texts(std::span<const ToolDefinition> tools) {
  std::vector<const std::string*> texts;
  texts.reserve(tools.size());
  for (const ToolDefinition& t : tools) {
    texts.push_back(&t.entry_texts.get_or_write(WireFormat::OpenAiChat, [&t] {
      std::string entry = R"({"function":{"description":)";
      json::append_escaped(entry, t.description);
      entry += R"(,"name":)";
      json::append_escaped(entry, t.name);
      entry += R"(,"parameters":)";
      entry += json::to_string(t.parameters);
      entry += R"(},"type":"function"})";
      return entry;
    }));
  }
  return texts;
}

// The system prompt's entry, {"content":...,"role":"system"}: the same prompt goes out with
// every request of a run, so the last one written on this thread is kept.
const std::string& system_entry_text(std::string_view system) {
  thread_local std::string last_prompt;
  thread_local std::string last_entry;
  if (last_entry.empty() || last_prompt != system) {
    last_prompt.assign(system);
    last_entry.assign(R"({"content":)");
    json::append_escaped(last_entry, system);
    last_entry += R"(,"role":"system"})";
  }
  return last_entry;
}

}  // namespace

std::string write_openai_request_body(std::span<const Message> messages,
                                     std::optional<std::string_view> system,
                                     std::span<const ToolDefinition> tools,
                                     const OpenAiRequestSettings& settings) {
  // Everything kept is gathered first, so that the body is made at its size at once.
  const std::vector<const std::string*> tool_texts = openai_tool_texts(tools);
  std::size_t room_after = 256 + settings.model.size();
  for (const std::string* t : tool_texts) room_after += t->size() + 1;
  std::string body;
  body += '{';
  bool first = true;
  if (settings.max_tokens) append_body_member(body, first, "max_tokens", *settings.max_tokens);
  append_body_key(body, first, "messages");
  body += '[';
  if (system) body += system_entry_text(*system);
  append_message_texts(body, messages, WireFormat::OpenAiChat, openai_entries_text, !system,
                       room_after);
  body += ']';
  append_body_member(body, first, "model", settings.model);
  if (settings.stream) {
    append_body_key(body, first, "stream");
    body += "true";
    append_body_key(body, first, "stream_options");
    body += R"({"include_usage":true})";
  }
  if (settings.temperature) {
    append_body_member(body, first, "temperature", temperature_value(*settings.temperature));
  }
  if (!tools.empty()) {
    if (settings.tool_choice == ToolChoice::None) {
      append_body_member(body, first, "tool_choice", "none");
    }
    append_body_key(body, first, "tools");
    body += '[';
    for (std::size_t i = 0; i < tool_texts.size(); ++i) {
      if (i > 0) body += ',';
      body += *tool_texts[i];
    }
    body += ']';
  }
  body += '}';
  return body;
}

Value build_openai_request_body(std::span<const Message> messages,
                                std::optional<std::string_view> system,
                                std::span<const ToolDefinition> tools,
                                const OpenAiRequestSettings& settings) {
  // The text is the one form; the value is read back from it.
  return request_body_value(write_openai_request_body(messages, system, tools, settings));
}

}  // namespace ovrin::code
