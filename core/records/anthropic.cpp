/*
 * Reads the provider's non-streamed reply and its stream events from JSON text, writes debug texts
 * for replies, usage and content blocks, and converts a reply into the neutral LlmResponse. A
 * stream event is first read into a held tree so its tag can be checked before decoding. When the
 * text itself or its tag is at fault, the whole text is read again by the general reader, so the
 * error keeps its position. The debug writers build one string through small put_ helpers. The
 * conversion maps blocks one to one, adds token counts with saturation, and copies id, model and
 * type into the meta.
 */
#include "core/records/anthropic.hpp"

#include <limits>
#include <utility>

#include "platform/base/overloaded.hpp"
#include "platform/text/quote.hpp"

namespace ovrin::code {

namespace {

using json::Value;

// Debug pieces: texts quoted with escapes, optional values as Some(..) or None.
void put_text(std::string& out, std::string_view s) { text::append_debug_quoted(out, s); }

// For example, an id of m1 becomes Some("m1").
void put_optional(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "None";
    return;
  }
  out += "Some(";
  put_text(out, *s);
  out += ')';
}

// Counts use the same form: 12 becomes Some(12), and an absent count becomes None.
void put_optional(std::string& out, const std::optional<uint64_t>& n) {
  out += n ? "Some(" + std::to_string(*n) + ")" : "None";
}

// The block is cast to its std::variant base so std::visit works on the plain variant. Each kind
// writes its name and fields, and tool input is written as JSON text from json::to_string.
void put_block(std::string& out, const AnthropicContentBlock& block) {
  std::visit(Overloaded{
                 [&](const AnthropicTextBlock& b) {
                   out += "Text { text: ";
                   put_text(out, b.text);
                   out += " }";
                 },
                 [&](const AnthropicToolUseBlock& b) {
                   out += "ToolUse { id: ";
                   put_text(out, b.id);
                   out += ", name: ";
                   put_text(out, b.name);
                   out += ", input: " + json::to_string(b.input) + " }";
                 },
                 [&](const AnthropicThinkingBlock& b) {
                   out += "Thinking { thinking: ";
                   put_text(out, b.thinking);
                   out += ", signature: ";
                   put_text(out, b.signature);
                   out += " }";
                 },
                 [&](const AnthropicRedactedThinkingBlock& b) {
                   out += "RedactedThinking { data: ";
                   put_text(out, b.data);
                   out += " }";
                 },
             },
             static_cast<const AnthropicContentBlock::variant&>(block));
}

// Both plain counts are always written. The two cache counts go through put_optional, so an
// unreported one shows as None.
void put_usage(std::string& out, const AnthropicUsage& u) {
  out += "AnthropicUsage { input_tokens: " + std::to_string(u.input_tokens) +
         ", output_tokens: " + std::to_string(u.output_tokens) + ", cache_read_input_tokens: ";
  put_optional(out, u.cache_read_input_tokens);
  out += ", cache_creation_input_tokens: ";
  put_optional(out, u.cache_creation_input_tokens);
  out += " }";
}

// A single string tag naming an event kind, first in the array form or anywhere in an object.
bool has_known_event_tag(const json::Content& held) {
  // Points into held. It stays null when held is neither an object nor a non-empty array, and then
  // the check fails.
  const json::Content* tag = nullptr;
  if (held.is_object()) {
    for (const auto& [key, value] : held.as_object()) {
      if (key != "type") continue;
      // A second type key makes the tag ambiguous, so the general reader is left to decide.
      if (tag) return false;
      tag = &value;
    }
  } else if (held.is_array() && !held.as_array().empty()) {
    tag = &held.as_array().front();
  }
  using EventCodec = json::Codec<AnthropicStreamEvent>;
  // find gives the tag's position among the event names, or kSize or more when the name is
  // unknown. For example, "ping" is found and "pong" is not.
  return tag && tag->is_string() && EventCodec::desc().find(tag->as_string()) < EventCodec::kSize;
}

}  // namespace

// The general reader takes the whole text as one value and reports where any error lies.
Result<AnthropicResponse, json::Error> AnthropicResponse::from_json_str(std::string_view text) {
  return json::from_str<AnthropicResponse>(text);
}

// An event's members are held whole until its tag is known, so an error below the tag has no
// place in the text; errors of the text itself and of the tag keep theirs.
Result<AnthropicStreamEvent, json::Error> AnthropicStreamEvent::from_json_str(
    std::string_view text) {
  // Reads one value and requires that only white space follows it, all before the tag is looked
  // at.
  json::Reader in(text);
  json::Content held;
  if (in.read_content(held) && in.finish() && has_known_event_tag(held)) {
    AnthropicStreamEvent out;
    json::TreeIn t;
    // On this path the text is read only once. Any failure here lies in a member under a known
    // tag.
    if (json::Codec<AnthropicStreamEvent>::read(held, out, t, json::Hint{})) return out;
    return unexpected(std::move(t.error));
  }
  // Every other case re-reads the text from its start, so the error points into it: bad text,
  // trailing data, no tag, or an unknown or repeated tag.
  return json::from_str<AnthropicStreamEvent>(text);
}

// Members are written in declared order, and content blocks are separated by a comma and a space.
// An empty content list gives [].
std::string debug_string(const AnthropicResponse& r) {
  std::string out = "AnthropicResponse { id: ";
  put_optional(out, r.id);
  out += ", model: ";
  put_optional(out, r.model);
  out += ", response_type: ";
  put_optional(out, r.response_type);
  out += ", content: [";
  for (size_t i = 0; i < r.content.size(); ++i) {
    if (i) out += ", ";
    put_block(out, r.content[i]);
  }
  out += "], stop_reason: ";
  put_text(out, r.stop_reason);
  out += ", usage: ";
  put_usage(out, r.usage);
  out += " }";
  return out;
}

std::string debug_string(const AnthropicUsage& u) {
  std::string out;
  put_usage(out, u);
  return out;
}

std::string debug_string(const AnthropicContentBlock& b) {
  std::string out;
  put_block(out, b);
  return out;
}

// Each provider block maps to the neutral block of the same kind, and its fields are copied over.
// The tool input is copied as a JSON value.
ContentBlock to_content_block(const AnthropicContentBlock& block) {
  return std::visit(
      Overloaded{
          [](const AnthropicTextBlock& b) { return ContentBlock(TextBlock{b.text}); },
          [](const AnthropicToolUseBlock& b) {
            return ContentBlock(ToolUseBlock{b.id, b.name, b.input});
          },
          [](const AnthropicThinkingBlock& b) {
            return ContentBlock(ThinkingBlock{b.thinking, b.signature});
          },
          [](const AnthropicRedactedThinkingBlock& b) {
            return ContentBlock(RedactedThinkingBlock{b.data});
          },
      },
      static_cast<const AnthropicContentBlock::variant&>(block));
}

// Worked example: input 2^64-1 plus output 1 wraps to 0. That is below the input, so the total
// becomes the maximum.
TokenUsage to_token_usage(const AnthropicUsage& usage) {
  TokenUsage out;
  out.prompt_tokens = usage.input_tokens;
  out.completion_tokens = usage.output_tokens;
  // Counts come from outside: saturate rather than wrap.
  uint64_t total = usage.input_tokens + usage.output_tokens;
  out.total_tokens = total < usage.input_tokens ? std::numeric_limits<uint64_t>::max() : total;
  out.cache_read_tokens = usage.cache_read_input_tokens;
  out.cache_write_tokens = usage.cache_creation_input_tokens;
  return out;
}

// The role is always assistant. Blocks keep the reply's order, and reserve sizes the list once.
// Only the response-side meta members are set here.
LlmResponse anthropic_response_to_llm(const AnthropicResponse& reply) {
  LlmResponse out;
  out.message.role = "assistant";
  out.message.content.reserve(reply.content.size());
  for (const AnthropicContentBlock& b : reply.content) {
    out.message.content.push_back(to_content_block(b));
  }
  out.usage = to_token_usage(reply.usage);
  out.stop_reason = reply.stop_reason;
  LlmResponseMeta meta;
  meta.response_id = reply.id;
  meta.response_model = reply.model;
  meta.response_object = reply.response_type;
  out.meta = std::move(meta);
  return out;
}

}  // namespace ovrin::code
