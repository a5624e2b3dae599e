// The messages wire of the Anthropic interface: the reply and stream-event records read from the
// provider, their debug forms, and the conversion
// of a reply into an LlmResponse. Thinking blocks are read, kept and sent back unchanged.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/llm_response.hpp"
#include "core/records/message.hpp"
#include "core/records/wire_common.hpp"
#include "platform/base/result.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {

// --- Reply records (read from the provider; unknown keys are ignored) ---

struct AnthropicTextBlock {
  // A required key, since the record gives it no default.
  std::string text;

  bool operator==(const AnthropicTextBlock&) const = default;
  // Describes the JSON form: the record's name and its one required text key.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicTextBlock>("Text", field("text", &AnthropicTextBlock::text));
  }
};

// A tool call requested in a reply: the call id, the tool name and its arguments.
struct AnthropicToolUseBlock {
  std::string id;
  std::string name;
  // The arguments can be any JSON value, kept as sent and compared as a whole by ==.
  json::Value input;

  bool operator==(const AnthropicToolUseBlock&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicToolUseBlock>("ToolUse", field("id", &AnthropicToolUseBlock::id),
                                         field("name", &AnthropicToolUseBlock::name),
                                         field("input", &AnthropicToolUseBlock::input));
  }
};

// A streamed thinking block opens without its signature, which follows as a signature delta.
struct AnthropicThinkingBlock {
  // The block's reasoning text, carried unchanged into the neutral ThinkingBlock.
  std::string thinking;
  // Empty when the key is missing, which with_default below allows.
  std::string signature;

  bool operator==(const AnthropicThinkingBlock&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicThinkingBlock>(
        "Thinking", field("thinking", &AnthropicThinkingBlock::thinking),
        field("signature", &AnthropicThinkingBlock::signature).with_default());
  }
};

struct AnthropicRedactedThinkingBlock {
  // Held only as text and passed on as is by to_content_block.
  std::string data;

  bool operator==(const AnthropicRedactedThinkingBlock&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicRedactedThinkingBlock>(
        "RedactedThinking", field("data", &AnthropicRedactedThinkingBlock::data));
  }
};

// A tagged union of the four block kinds. The inherited constructors build it from any one kind,
// and the aliases let callers write AnthropicContentBlock::Text. Code that visits it casts to the
// std::variant base first.
struct AnthropicContentBlock
    : std::variant<AnthropicTextBlock, AnthropicToolUseBlock, AnthropicThinkingBlock,
                   AnthropicRedactedThinkingBlock> {
  using Text = AnthropicTextBlock;
  using ToolUse = AnthropicToolUseBlock;
  using Thinking = AnthropicThinkingBlock;
  using RedactedThinking = AnthropicRedactedThinkingBlock;
  using variant::variant;

  // The JSON form is one object whose type key names the kind: text, tool_use, thinking or
  // redacted_thinking. The other keys then fill that kind's record.
  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return internally_tagged<AnthropicContentBlock>(
        "AnthropicContentBlock", "type", alt<AnthropicTextBlock>("text"),
        alt<AnthropicToolUseBlock>("tool_use"), alt<AnthropicThinkingBlock>("thinking"),
        alt<AnthropicRedactedThinkingBlock>("redacted_thinking"));
  }
};

// Token counts from a reply or from a message_start event.
struct AnthropicUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  // When absent, these show as None in debug text and are copied unchanged into TokenUsage.
  std::optional<uint64_t> cache_read_input_tokens;
  std::optional<uint64_t> cache_creation_input_tokens;

  bool operator==(const AnthropicUsage&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using U = AnthropicUsage;
    // Every count uses as_usize. The two plain counts have no default, so they must be present.
    return record<U>("AnthropicUsage", field("input_tokens", &U::input_tokens).as_usize(),
                     field("output_tokens", &U::output_tokens).as_usize(),
                     field("cache_read_input_tokens", &U::cache_read_input_tokens).as_usize(),
                     field("cache_creation_input_tokens", &U::cache_creation_input_tokens)
                         .as_usize());
  }
};

// The reply of a non-streamed call.
struct AnthropicResponse {
  // id, model and type may be missing from the reply; with_default then leaves them unset.
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> response_type;  // "type"
  // Blocks in the order sent. anthropic_response_to_llm keeps this order.
  std::vector<AnthropicContentBlock> content;
  std::string stop_reason;  // required; null is refused
  // Required, with both plain counts; see AnthropicUsage.
  AnthropicUsage usage;

  // Member-wise equality, content blocks included.
  bool operator==(const AnthropicResponse&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = AnthropicResponse;
    // The JSON key type is read into response_type.
    return record<R>("AnthropicResponse", field("id", &R::id).with_default(),
                     field("model", &R::model).with_default(),
                     field("type", &R::response_type).with_default(),
                     field("content", &R::content), field("stop_reason", &R::stop_reason),
                     field("usage", &R::usage));
  }

  // One JSON value in the whole text; only white space may surround it.
  static Result<AnthropicResponse, json::Error> from_json_str(std::string_view text);
};

// --- Stream events ---

// The "message" member of a message_start event.
struct AnthropicMessageStart {
  // Like the reply, id, model and type may be absent.
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> message_type;  // "type"
  // Required here, and in the full AnthropicUsage form.
  AnthropicUsage usage;

  bool operator==(const AnthropicMessageStart&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using M = AnthropicMessageStart;
    return record<M>("AnthropicMessageStart", field("id", &M::id).with_default(),
                     field("model", &M::model).with_default(),
                     field("type", &M::message_type).with_default(), field("usage", &M::usage));
  }
};

// Text to append to the block named by the event's index.
struct AnthropicTextDelta {
  std::string text;

  bool operator==(const AnthropicTextDelta&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicTextDelta>("TextDelta", field("text", &AnthropicTextDelta::text));
  }
};

// Kept as text, not parsed, since a single piece need not be a whole JSON value.
struct AnthropicInputJsonDelta {
  std::string partial_json;  // the next piece of a tool_use block's input text

  bool operator==(const AnthropicInputJsonDelta&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicInputJsonDelta>(
        "InputJsonDelta", field("partial_json", &AnthropicInputJsonDelta::partial_json));
  }
};

// The next piece of a thinking block's text.
struct AnthropicThinkingDelta {
  std::string thinking;

  bool operator==(const AnthropicThinkingDelta&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicThinkingDelta>("ThinkingDelta",
                                          field("thinking", &AnthropicThinkingDelta::thinking));
  }
};

// The signature for a thinking block that opened with an empty one.
struct AnthropicSignatureDelta {
  std::string signature;

  bool operator==(const AnthropicSignatureDelta&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicSignatureDelta>(
        "SignatureDelta", field("signature", &AnthropicSignatureDelta::signature));
  }
};

// The delta inside a content_block_delta event, tagged by its own type key: text_delta,
// input_json_delta, thinking_delta or signature_delta.
struct AnthropicDelta : std::variant<AnthropicTextDelta, AnthropicInputJsonDelta,
                                     AnthropicThinkingDelta, AnthropicSignatureDelta> {
  using TextDelta = AnthropicTextDelta;
  using InputJsonDelta = AnthropicInputJsonDelta;
  using ThinkingDelta = AnthropicThinkingDelta;
  using SignatureDelta = AnthropicSignatureDelta;
  using variant::variant;

  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return internally_tagged<AnthropicDelta>(
        "AnthropicDelta", "type", alt<AnthropicTextDelta>("text_delta"),
        alt<AnthropicInputJsonDelta>("input_json_delta"),
        alt<AnthropicThinkingDelta>("thinking_delta"),
        alt<AnthropicSignatureDelta>("signature_delta"));
  }
};

// The delta object of a message_delta event; stop_reason is its only member.
struct AnthropicMessageDeltaData {
  std::string stop_reason;  // required; null is refused

  bool operator==(const AnthropicMessageDeltaData&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicMessageDeltaData>(
        "AnthropicMessageDeltaData",
        field("stop_reason", &AnthropicMessageDeltaData::stop_reason));
  }
};

// A message_delta reports only the output count, unlike the full AnthropicUsage of a reply.
struct AnthropicOutputUsage {
  uint64_t output_tokens = 0;

  bool operator==(const AnthropicOutputUsage&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicOutputUsage>(
        "AnthropicOutputUsage", field("output_tokens", &AnthropicOutputUsage::output_tokens)
                                    .as_usize());
  }
};

// The body of an error event. Both keys are required, and type is stored as error_type.
struct AnthropicError {
  std::string error_type;  // "type"
  std::string message;

  bool operator==(const AnthropicError&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicError>("AnthropicError", field("type", &AnthropicError::error_type),
                                  field("message", &AnthropicError::message));
  }
};

// The message_start event: the reply's id, model, type and starting usage.
struct AnthropicMessageStartEvent {
  AnthropicMessageStart message;

  bool operator==(const AnthropicMessageStartEvent&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicMessageStartEvent>(
        "MessageStart", field("message", &AnthropicMessageStartEvent::message));
  }
};

struct AnthropicContentBlockStartEvent {
  // The position of the block this event opens. Later delta and stop events refer to it by the
  // same number.
  uint64_t index = 0;
  AnthropicContentBlock content_block;

  bool operator==(const AnthropicContentBlockStartEvent&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using E = AnthropicContentBlockStartEvent;
    return record<E>("ContentBlockStart", field("index", &E::index).as_usize(),
                     field("content_block", &E::content_block));
  }
};

// Adds its delta to the block at index.
struct AnthropicContentBlockDeltaEvent {
  uint64_t index = 0;
  AnthropicDelta delta;

  bool operator==(const AnthropicContentBlockDeltaEvent&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using E = AnthropicContentBlockDeltaEvent;
    return record<E>("ContentBlockDelta", field("index", &E::index).as_usize(),
                     field("delta", &E::delta));
  }
};

// Closes the block at index.
struct AnthropicContentBlockStopEvent {
  uint64_t index = 0;

  bool operator==(const AnthropicContentBlockStopEvent&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicContentBlockStopEvent>(
        "ContentBlockStop", field("index", &AnthropicContentBlockStopEvent::index).as_usize());
  }
};

// Carries the stop reason and the output token count.
struct AnthropicMessageDeltaEvent {
  AnthropicMessageDeltaData delta;
  AnthropicOutputUsage usage;

  bool operator==(const AnthropicMessageDeltaEvent&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicMessageDeltaEvent>(
        "MessageDelta", field("delta", &AnthropicMessageDeltaEvent::delta),
        field("usage", &AnthropicMessageDeltaEvent::usage));
  }
};

// Has no members: the type key alone makes up the event.
struct AnthropicMessageStopEvent {
  bool operator==(const AnthropicMessageStopEvent&) const = default;
  static constexpr auto json_record() {
    return ovrin::json::record<AnthropicMessageStopEvent>("MessageStop");
  }
};

// Has no members, like message_stop.
struct AnthropicPingEvent {
  bool operator==(const AnthropicPingEvent&) const = default;
  static constexpr auto json_record() {
    return ovrin::json::record<AnthropicPingEvent>("Ping");
  }
};

// The error event, wrapping the provider's error body.
struct AnthropicErrorEvent {
  AnthropicError error;

  bool operator==(const AnthropicErrorEvent&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AnthropicErrorEvent>("Error", field("error", &AnthropicErrorEvent::error));
  }
};

// One Server-Sent-Events data line of a streamed reply.
struct AnthropicStreamEvent
    : std::variant<AnthropicMessageStartEvent, AnthropicContentBlockStartEvent,
                   AnthropicContentBlockDeltaEvent, AnthropicContentBlockStopEvent,
                   AnthropicMessageDeltaEvent, AnthropicMessageStopEvent, AnthropicPingEvent,
                   AnthropicErrorEvent> {
  using MessageStart = AnthropicMessageStartEvent;
  using ContentBlockStart = AnthropicContentBlockStartEvent;
  using ContentBlockDelta = AnthropicContentBlockDeltaEvent;
  using ContentBlockStop = AnthropicContentBlockStopEvent;
  using MessageDelta = AnthropicMessageDeltaEvent;
  using MessageStop = AnthropicMessageStopEvent;
  using Ping = AnthropicPingEvent;
  using Error = AnthropicErrorEvent;
  using variant::variant;

  // The accepted type values. has_known_event_tag checks a text's tag against these names before
  // any decoding.
  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return internally_tagged<AnthropicStreamEvent>(
        "AnthropicStreamEvent", "type", alt<MessageStart>("message_start"),
        alt<ContentBlockStart>("content_block_start"),
        alt<ContentBlockDelta>("content_block_delta"),
        alt<ContentBlockStop>("content_block_stop"), alt<MessageDelta>("message_delta"),
        alt<MessageStop>("message_stop"), alt<Ping>("ping"), alt<Error>("error"));
  }

  // One JSON value in the whole text (the payload after "data: ").
  static Result<AnthropicStreamEvent, json::Error> from_json_str(std::string_view text);
};

// --- Debug forms, for the client's debug log ---

// AnthropicResponse { id: Some("m1"), model: None, response_type: ..., content: [Text { text:
// "hi" }], stop_reason: "end_turn", usage: AnthropicUsage { input_tokens: 3, ... } }
std::string debug_string(const AnthropicResponse& r);
// Only the usage part, in the same form it takes inside a reply's debug text.
std::string debug_string(const AnthropicUsage& u);
// One block on its own, e.g. Text { text: "hi" }.
std::string debug_string(const AnthropicContentBlock& b);

// --- Turning replies into the provider-neutral form ---

// Text (empty included), tool use and both thinking kinds, in order.
ContentBlock to_content_block(const AnthropicContentBlock& block);
// input -> prompt, output -> completion, their sum as total; cache counts as reported.
TokenUsage to_token_usage(const AnthropicUsage& usage);
// The assistant message with every block in order and no reasoning_content, the stop reason,
// the usage, and meta with the reply's id, model and type (the caller adds the request side).
LlmResponse anthropic_response_to_llm(const AnthropicResponse& reply);

}  // namespace ovrin::code
