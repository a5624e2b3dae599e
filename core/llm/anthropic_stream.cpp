// The stream processor of AnthropicClient (declared in anthropic.hpp).
#include "core/llm/anthropic.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/records/anthropic.hpp"
#include "core/records/telemetry.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

constexpr std::string_view kLogTarget = "ovrin_code_core::llm::anthropic";
constexpr std::string_view kDataPrefix = "data: ";

// Length of the part of `bytes` that can be decoded now: everything but an incomplete UTF-8
// sequence at the very end, which waits for the rest of its bytes.
std::size_t decodable_prefix(std::string_view bytes) {
  std::size_t n = bytes.size();
  std::size_t back = 0;
  while (back < 3 && back < n && (static_cast<unsigned char>(bytes[n - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back == n) return n;  // continuation bytes only: invalid whatever follows
  auto lead = static_cast<unsigned char>(bytes[n - 1 - back]);
  std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
  if (lead >= 0xF5) need = 1;
  return back + 1 < need ? n - 1 - back : n;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

json::Value parse_tool_input(const std::string& name, const std::string& input) {
  if (text::trim(input).empty()) return json::Value::object();
  auto parsed = json::from_str<json::Value>(input);
  if (parsed) return std::move(parsed).value();
  std::string reason = parsed.error().to_string();
  OVRIN_WARN(kLogTarget, "Failed to parse tool input JSON for tool '{}': {}", name, reason);
  return json::Value::object(
      {{"__parse_error",
        fmt::format("Malformed tool arguments: {}. Raw input: {}", reason, input)}});
}

}  // namespace

AnthropicStreamProcessor::AnthropicStreamProcessor(std::string provider, std::string model,
                                                   std::string url, TimePoint start)
    : provider_(std::move(provider)),
      model_(std::move(model)),
      url_(std::move(url)),
      start_(start) {}

void AnthropicStreamProcessor::feed(std::string_view bytes, TimePoint now,
                                    std::vector<StreamEvent>& out) {
  if (finished_) return;
  std::string_view ready = bytes;
  if (!pending_.empty()) {
    pending_.append(bytes);
    ready = pending_;
  }
  std::size_t cut = decodable_prefix(ready);
  std::string_view head = ready.substr(0, cut);
  if (text::is_valid_utf8(head)) {
    buffer_.append(head);
  } else {
    buffer_ += text::decode_utf8_lossy(head);
  }
  std::string rest(ready.substr(cut));
  pending_ = std::move(rest);

  // Only LF LF ends an event; a CR LF CR LF holds none and separates nothing.
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = buffer_.find("\n\n", pos);
    if (sep == std::string::npos) break;
    process_block(std::string_view(buffer_).substr(pos, sep - pos), now, out);
    pos = sep + 2;
    if (finished_) {
      buffer_.clear();
      pending_.clear();
      return;
    }
  }
  buffer_.erase(0, pos);
}

void AnthropicStreamProcessor::process_block(std::string_view block, TimePoint now,
                                             std::vector<StreamEvent>& out) {
  while (!block.empty() && !finished_) {
    std::size_t eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "event:" lines, comments and "data:" without its space carry nothing for us.
    if (!line.starts_with(kDataPrefix)) continue;
    std::string_view payload = line.substr(kDataPrefix.size());
    if (payload == "[DONE]") continue;
    auto event = AnthropicStreamEvent::from_json_str(payload);
    if (!event) continue;  // kinds we do not know, or a damaged line: skipped
    apply(std::move(event).value(), now, out);
  }
}

void AnthropicStreamProcessor::mark_first_token(TimePoint now) {
  if (!first_token_ms_) first_token_ms_ = whole_millis(now - start_);
}

void AnthropicStreamProcessor::flush_text() {
  if (text_.empty()) return;
  blocks_.push_back(ContentBlock(TextBlock{std::move(text_)}));
  text_.clear();
}

void AnthropicStreamProcessor::finish_tool() {
  json::Value input = parse_tool_input(tool_name_, tool_input_);
  blocks_.push_back(
      ContentBlock(ToolUseBlock{std::move(tool_id_), std::move(tool_name_), std::move(input)}));
  tool_id_.clear();
  tool_name_.clear();
  tool_input_.clear();
}

void AnthropicStreamProcessor::finish_thinking() {
  blocks_.push_back(std::move(*thinking_));
  thinking_.reset();
}

void AnthropicStreamProcessor::apply(AnthropicStreamEvent&& event, TimePoint now,
                                     std::vector<StreamEvent>& out) {
  // A thinking delta without its block start still builds one.
  auto open_thinking = [this]() -> ThinkingBlock& {
    if (!thinking_ || !std::holds_alternative<ThinkingBlock>(*thinking_)) {
      if (thinking_) finish_thinking();
      flush_text();
      thinking_ = ContentBlock(ThinkingBlock{});
    }
    return std::get<ThinkingBlock>(*thinking_);
  };

  auto on_block_start = Overloaded{
      [](AnthropicTextBlock&) {},
      [&](AnthropicToolUseBlock& b) {
        flush_text();
        tool_id_ = std::move(b.id);
        tool_name_ = std::move(b.name);
        bool empty_input =
            b.input.is_null() || (b.input.is_object() && b.input.as_object().empty());
        tool_input_ = empty_input ? std::string() : json::to_string(b.input);
        out.push_back(StreamToolUseStart{tool_id_, tool_name_});
        if (!tool_input_.empty()) {
          mark_first_token(now);
          out.push_back(StreamToolUseInputDelta{tool_input_});
        }
      },
      [&](AnthropicThinkingBlock& b) {
        if (thinking_) finish_thinking();
        flush_text();
        thinking_ = ContentBlock(ThinkingBlock{std::move(b.thinking), std::move(b.signature)});
      },
      [&](AnthropicRedactedThinkingBlock& b) {
        if (thinking_) finish_thinking();
        flush_text();
        thinking_ = ContentBlock(RedactedThinkingBlock{std::move(b.data)});
      },
  };

  auto on_delta = Overloaded{
      [&](AnthropicTextDelta& d) {
        mark_first_token(now);
        text_ += d.text;
        out.push_back(StreamTextDelta{std::move(d.text)});
      },
      [&](AnthropicInputJsonDelta& d) {
        // Appended even with no tool call open; the next tool start replaces it.
        mark_first_token(now);
        tool_input_ += d.partial_json;
        out.push_back(StreamToolUseInputDelta{std::move(d.partial_json)});
      },
      [&](AnthropicThinkingDelta& d) { open_thinking().thinking += d.thinking; },
      [&](AnthropicSignatureDelta& d) { open_thinking().signature += d.signature; },
  };

  auto on_event = Overloaded{
      [&](AnthropicMessageStartEvent& e) {
        response_id_ = std::move(e.message.id);
        response_model_ = std::move(e.message.model);
        response_object_ = std::move(e.message.message_type);
        usage_.prompt_tokens = e.message.usage.input_tokens;
        // As the non-streamed call reports them.
        usage_.cache_read_tokens = e.message.usage.cache_read_input_tokens;
        usage_.cache_write_tokens = e.message.usage.cache_creation_input_tokens;
      },
      [&](AnthropicContentBlockStartEvent& e) {
        std::visit(on_block_start,
                   static_cast<AnthropicContentBlock::variant&>(e.content_block));
      },
      [&](AnthropicContentBlockDeltaEvent& e) {
        std::visit(on_delta, static_cast<AnthropicDelta::variant&>(e.delta));
      },
      [&](AnthropicContentBlockStopEvent&) {
        if (!tool_id_.empty()) {
          finish_tool();
        } else if (thinking_) {
          finish_thinking();
        }
      },
      [&](AnthropicMessageDeltaEvent& e) {
        stop_reason_ = std::move(e.delta.stop_reason);
        usage_.completion_tokens = e.usage.output_tokens;
        usage_.total_tokens = saturating_add(usage_.completion_tokens, usage_.prompt_tokens);
      },
      [&](AnthropicMessageStopEvent&) {
        flush_text();
        record_llm_usage(usage_.prompt_tokens, usage_.completion_tokens, usage_.total_tokens,
                         stop_reason_);
        LlmResponse response;
        response.message.role = "assistant";
        response.message.content = std::move(blocks_);
        blocks_.clear();
        response.usage = usage_;
        response.stop_reason = stop_reason_;
        LlmResponseMeta meta;
        meta.provider = provider_;
        meta.request_model = model_;
        meta.request_url = url_;
        meta.response_id = response_id_;
        meta.response_model = response_model_;
        meta.response_object = response_object_;
        meta.first_token_ms = first_token_ms_;
        meta.duration_ms = whole_millis(now - start_);
        response.meta = std::move(meta);
        out.push_back(StreamDone{std::move(response)});
        finished_ = true;
      },
      [](AnthropicPingEvent&) {},
      [](AnthropicErrorEvent&) {},  // the provider's word only; the body's end decides
  };

  std::visit(on_event, static_cast<AnthropicStreamEvent::variant&>(event));
}

}  // namespace ovrin::code
