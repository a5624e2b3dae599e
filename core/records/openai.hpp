// The chat-completions wire of OpenAI-compatible providers: the reply and stream-chunk records
// read from the provider, the merge of
// streamed text fragments and the conversion of a reply into an LlmResponse.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/llm_response.hpp"
#include "core/records/message.hpp"
#include "core/records/wire_common.hpp"
#include "platform/base/result.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {

// --- Reply records (read from the provider; unknown keys are ignored) ---

struct OpenAiFunction {
  std::string name;
  std::string arguments;  // the provider's JSON text, kept as text

  bool operator==(const OpenAiFunction&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiFunction>("OpenAiFunction", field("name", &OpenAiFunction::name),
                                  field("arguments", &OpenAiFunction::arguments));
  }
};

struct OpenAiToolCall {
  std::string id;
  OpenAiFunction function;

  bool operator==(const OpenAiToolCall&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiToolCall>("OpenAiToolCall", field("id", &OpenAiToolCall::id),
                                  field("function", &OpenAiToolCall::function));
  }
};

struct OpenAiMessage {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiToolCall>> tool_calls;

  bool operator==(const OpenAiMessage&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiMessage>("OpenAiMessage", field("content", &OpenAiMessage::content),
                                 field("reasoning_content", &OpenAiMessage::reasoning_content),
                                 field("tool_calls", &OpenAiMessage::tool_calls));
  }
};

struct OpenAiChoice {
  OpenAiMessage message;
  std::optional<std::string> finish_reason;

  bool operator==(const OpenAiChoice&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiChoice>("OpenAiChoice", field("message", &OpenAiChoice::message),
                                field("finish_reason", &OpenAiChoice::finish_reason));
  }
};

struct OpenAiPromptTokensDetails {
  std::optional<uint64_t> cached_tokens;

  bool operator==(const OpenAiPromptTokensDetails&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiPromptTokensDetails>(
        "OpenAiPromptTokensDetails",
        field("cached_tokens", &OpenAiPromptTokensDetails::cached_tokens).as_usize());
  }
};

// Every member has a default: {} reads as zero counts; null for a count is still refused.
struct OpenAiUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<OpenAiPromptTokensDetails> prompt_tokens_details;

  bool operator==(const OpenAiUsage&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiUsage>(
        "OpenAiUsage",
        field("prompt_tokens", &OpenAiUsage::prompt_tokens).as_usize().with_default(),
        field("completion_tokens", &OpenAiUsage::completion_tokens).as_usize().with_default(),
        field("total_tokens", &OpenAiUsage::total_tokens).as_usize().with_default(),
        field("prompt_tokens_details", &OpenAiUsage::prompt_tokens_details).with_default());
  }
};

// The reply of a non-streamed call; it must carry usage.
struct OpenAiResponse {
  std::optional<std::string> id;
  std::optional<std::string> object;
  std::optional<std::string> model;
  std::vector<OpenAiChoice> choices;
  OpenAiUsage usage;

  bool operator==(const OpenAiResponse&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiResponse>(
        "OpenAiResponse", field("id", &OpenAiResponse::id).with_default(),
        field("object", &OpenAiResponse::object).with_default(),
        field("model", &OpenAiResponse::model).with_default(),
        field("choices", &OpenAiResponse::choices), field("usage", &OpenAiResponse::usage));
  }

  // One JSON value in the whole text; only white space may surround it.
  static Result<OpenAiResponse, json::Error> from_json_str(std::string_view text);
};

struct OpenAiFunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // the next piece of the arguments' JSON text

  bool operator==(const OpenAiFunctionDelta&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiFunctionDelta>("OpenAiFunctionDelta",
                                       field("name", &OpenAiFunctionDelta::name),
                                       field("arguments", &OpenAiFunctionDelta::arguments));
  }
};

// A fragment of a tool call; the fragments of one call share its index.
struct OpenAiToolCallDelta {
  uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<OpenAiFunctionDelta> function;

  bool operator==(const OpenAiToolCallDelta&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiToolCallDelta>("OpenAiToolCallDelta",
                                       field("index", &OpenAiToolCallDelta::index).as_usize(),
                                       field("id", &OpenAiToolCallDelta::id),
                                       field("function", &OpenAiToolCallDelta::function));
  }
};

struct OpenAiDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiToolCallDelta>> tool_calls;

  bool operator==(const OpenAiDelta&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiDelta>("OpenAiDelta", field("content", &OpenAiDelta::content),
                               field("reasoning_content", &OpenAiDelta::reasoning_content),
                               field("tool_calls", &OpenAiDelta::tool_calls));
  }
};

// Some providers send a whole "message" in a stream choice instead of a "delta".
struct OpenAiStreamChoice {
  std::optional<OpenAiMessage> message;
  std::optional<OpenAiDelta> delta;
  std::optional<std::string> finish_reason;

  bool operator==(const OpenAiStreamChoice&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiStreamChoice>("OpenAiStreamChoice",
                                      field("message", &OpenAiStreamChoice::message),
                                      field("delta", &OpenAiStreamChoice::delta),
                                      field("finish_reason", &OpenAiStreamChoice::finish_reason));
  }
};

// One Server-Sent-Events data line; "choices" is required but may be empty (the usage chunk).
struct OpenAiStreamChunk {
  std::optional<std::string> id;
  std::optional<std::string> object;
  std::optional<std::string> model;
  std::vector<OpenAiStreamChoice> choices;
  std::optional<OpenAiUsage> usage;

  bool operator==(const OpenAiStreamChunk&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<OpenAiStreamChunk>(
        "OpenAiStreamChunk", field("id", &OpenAiStreamChunk::id).with_default(),
        field("object", &OpenAiStreamChunk::object).with_default(),
        field("model", &OpenAiStreamChunk::model).with_default(),
        field("choices", &OpenAiStreamChunk::choices), field("usage", &OpenAiStreamChunk::usage));
  }

  // One JSON value in the whole text (the payload after "data: "; "[DONE]" is not a chunk).
  static Result<OpenAiStreamChunk, json::Error> from_json_str(std::string_view text);
};

// --- Turning replies into the provider-neutral form ---

// Appends the new part of a streamed fragment to `gathered` and returns it; nothing when the
// fragment is empty. A fragment that begins with the whole gathered text and is longer is a
// resend of everything so far: only its tail is new. Any other fragment is new as it stands,
// even when the gathered text already ends with it ("ha" + "ha" gives "haha").
std::optional<std::string> merge_stream_text_fragment(std::string& gathered,
                                                      std::string_view fragment);

// The three counts copied (no sum is computed); cached prompt tokens become cache_read_tokens.
TokenUsage to_token_usage(const OpenAiUsage& usage);

// The assistant message of the first choice: its non-empty text, then one ToolUse block per
// tool call with the arguments read by parse_tool_arguments; reasoning as received. The stop
// reason is the first choice's finish_reason; meta holds the reply's id, model and object
// (the caller adds what it knows of the request). Nothing when the reply has no choice.
std::optional<LlmResponse> openai_response_to_llm(const OpenAiResponse& reply);

}  // namespace ovrin::code
