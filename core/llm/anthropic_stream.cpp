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

namespace ovrin::code {

namespace {

constexpr std::string_view kLogTarget = "ovrin_code_core::llm::anthropic";
// The space is part of the prefix, so a "data:" line without it is ignored.
constexpr std::string_view kDataPrefix = "data: ";


// Unsigned addition wraps, and a wrapped sum is smaller than a; for example max + 1 gives 0, and
// max is returned.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// Empty or whitespace-only input gives an empty object. Input that fails to parse gives an object
// whose only key, "__parse_error", holds the reason and the raw text, so the tool call still
// reaches the caller.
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

// The reader is given the same limit as kept_bytes, and lf_pairs framing makes only "\n\n" end an
// event.
AnthropicStreamProcessor::AnthropicStreamProcessor(std::string provider, std::string model,
                                                   std::string url, TimePoint start,
                                                   std::size_t max_bytes)
    : provider_(std::move(provider)),
      model_(std::move(model)),
      url_(std::move(url)),
      start_(start),
      max_bytes_(max_bytes),
      reader_(max_bytes, http::SseFraming::lf_pairs) {}

// Finished blocks count through block_bytes_, and pending text and tool parts are counted
// directly, so every byte the processor holds is included.
std::size_t AnthropicStreamProcessor::kept_bytes() const {
  return block_bytes_ + text_.size() + tool_id_.size() + tool_name_.size() + tool_input_.size() +
         reader_.buffered();
}

void AnthropicStreamProcessor::feed(std::string_view bytes, TimePoint now,
                                    std::vector<StreamEvent>& out) {
  // After Done or an error, any further bytes are dropped without being read.
  if (finished_) return;
  std::size_t count = 0;
  // events_ is storage reused across calls; only the first `count` entries belong to this feed.
  auto framed = reader_.feed_reusing(bytes, events_, count);
  for (std::size_t i = 0; i < count; ++i) {
    const http::SseEvent& event = events_[i];
    process_event(event, now, out);
    // Bytes framed after message_stop in the same chunk are left unprocessed.
    if (finished_) return;
  }
  std::string failure;
  if (!framed) {
    failure = framed.error().message();
  } else if (kept_bytes() > max_bytes_) {
    failure = http::Error{http::ErrorKind::protocol,
                          fmt::format("reply larger than {} bytes", max_bytes_)}
                  .message();
  }
  // An error only logs and sets finished_; nothing is pushed to `out`, so the caller sees a stream
  // with no Done.
  if (!failure.empty()) {
    OVRIN_ERROR(kLogTarget, "Stream error: {}", failure);
    finished_ = true;
  }
}

void AnthropicStreamProcessor::process_event(const http::SseEvent& event, TimePoint now,
                                             std::vector<StreamEvent>& out) {
  for (const std::string& line : event.lines) {
    // "event:" lines, comments and "data:" without its space carry nothing for us.
    if (!line.starts_with(kDataPrefix)) continue;
    std::string_view payload = std::string_view(line).substr(kDataPrefix.size());
    if (payload == "[DONE]") continue;
    auto parsed = AnthropicStreamEvent::from_json_str(payload);
    // A skipped payload changes no state, and the remaining lines of the event are still read.
    if (!parsed) continue;  // kinds we do not know, or a damaged line: skipped
    apply(std::move(parsed).value(), now, out);
    if (finished_) return;
  }
}

void AnthropicStreamProcessor::mark_first_token(TimePoint now) {
  // Only the first content sets it, measured from start_ at the time of the feed that carried it.
  if (!first_token_ms_) first_token_ms_ = whole_millis(now - start_);
}

void AnthropicStreamProcessor::flush_text() {
  if (text_.empty()) return;
  block_bytes_ += text_.size();
  // The text is moved into the block and then cleared, because a moved-from string's contents are
  // unspecified.
  blocks_.push_back(ContentBlock(TextBlock{std::move(text_)}));
  text_.clear();
}

void AnthropicStreamProcessor::finish_tool() {
  json::Value input = parse_tool_input(tool_name_, tool_input_);
  // Counted before the moves below, while the sizes are still known.
  block_bytes_ += tool_id_.size() + tool_name_.size() + tool_input_.size();
  blocks_.push_back(
      ContentBlock(ToolUseBlock{std::move(tool_id_), std::move(tool_name_), std::move(input)}));
  tool_id_.clear();
  tool_name_.clear();
  tool_input_.clear();
}

void AnthropicStreamProcessor::finish_thinking() {
  // Precondition: thinking_ is engaged.
  blocks_.push_back(std::move(*thinking_));
  thinking_.reset();
}

void AnthropicStreamProcessor::apply(AnthropicStreamEvent&& event, TimePoint now,
                                     std::vector<StreamEvent>& out) {
  // A thinking delta without its block start still builds one.
  auto open_thinking = [this]() -> ThinkingBlock& {
    // A new block is opened when none is open or when the open one is redacted; the redacted one
    // is closed first, and pending text is flushed so block order follows the stream.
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
        // A null or {} initial input is treated as absent so the deltas build the input. Any other
        // input becomes its compact text and is sent as one delta; the test shows
        // {"depth":2,"dir":"/"}.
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
        // Thinking bytes count as they arrive, so an open thinking block counts toward the limit.
        block_bytes_ += b.thinking.size() + b.signature.size();
        thinking_ = ContentBlock(ThinkingBlock{std::move(b.thinking), std::move(b.signature)});
      },
      [&](AnthropicRedactedThinkingBlock& b) {
        if (thinking_) finish_thinking();
        flush_text();
        block_bytes_ += b.data.size();
        thinking_ = ContentBlock(RedactedThinkingBlock{std::move(b.data)});
      },
  };

  auto on_delta = Overloaded{
      [&](AnthropicTextDelta& d) {
        mark_first_token(now);
        // Text from consecutive deltas is merged into one pending block until a tool or thinking
        // start, or message stop, flushes it.
        text_ += d.text;
        out.push_back(StreamTextDelta{std::move(d.text)});
      },
      [&](AnthropicInputJsonDelta& d) {
        // Appended even with no tool call open; the next tool start replaces it.
        mark_first_token(now);
        tool_input_ += d.partial_json;
        out.push_back(StreamToolUseInputDelta{std::move(d.partial_json)});
      },
      [&](AnthropicThinkingDelta& d) {
        // Thinking and signature deltas produce no stream events; they appear only in Done's
        // blocks.
        block_bytes_ += d.thinking.size();
        open_thinking().thinking += d.thinking;
      },
      [&](AnthropicSignatureDelta& d) {
        block_bytes_ += d.signature.size();
        open_thinking().signature += d.signature;
      },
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
        // A text block's stop does nothing; a tool is closed when its id is set, and otherwise an
        // open thinking block is closed.
        if (!tool_id_.empty()) {
          finish_tool();
        } else if (thinking_) {
          finish_thinking();
        }
      },
      [&](AnthropicMessageDeltaEvent& e) {
        stop_reason_ = std::move(e.delta.stop_reason);
        usage_.completion_tokens = e.usage.output_tokens;
        // With no message_delta the total stays at its start value; the tests expect 0.
        usage_.total_tokens = saturating_add(usage_.completion_tokens, usage_.prompt_tokens);
      },
      [&](AnthropicMessageStopEvent&) {
        // Only pending text is flushed here; a tool call or thinking block still open is left out
        // of the reply.
        flush_text();
        record_llm_usage(usage_.prompt_tokens, usage_.completion_tokens, usage_.total_tokens,
                         stop_reason_);
        LlmResponse response;
        response.message.role = "assistant";
        response.message.content = std::move(blocks_);
        blocks_.clear();
        // The blocks have moved into the reply, so their byte count is reset to match.
        block_bytes_ = 0;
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
        // Stops the loops in feed and process_event, so nothing is handled after Done.
        finished_ = true;
      },
      [](AnthropicPingEvent&) {},
      [](AnthropicErrorEvent&) {},  // the provider's word only; the body's end decides
  };

  std::visit(on_event, static_cast<AnthropicStreamEvent::variant&>(event));
}

}  // namespace ovrin::code
