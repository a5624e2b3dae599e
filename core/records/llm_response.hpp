// The provider-neutral reply of one model call, the facts recorded about it, the tool calls it
// asks for, and the items of a streamed reply. Every provider client produces these records.
// Plain value types: copying copies everything; thread-safety is that of the standard containers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records/message.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// Facts about a request and its reply. Written only as a JSON value; absent fields are left
// out, so a record with nothing set is {}.
struct LlmResponseMeta {
  std::optional<std::string> provider;
  std::optional<std::string> request_model;
  std::optional<std::string> request_url;
  std::optional<std::string> response_id;
  std::optional<std::string> response_model;
  std::optional<std::string> response_object;
  std::optional<uint64_t> first_token_ms;  // streamed calls: until the first content arrived
  std::optional<uint64_t> duration_ms;     // the whole call

  bool operator==(const LlmResponseMeta&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using M = LlmResponseMeta;
    return record<M>("LlmResponseMeta", field("provider", &M::provider).skip_if_absent(),
                     field("request_model", &M::request_model).skip_if_absent(),
                     field("request_url", &M::request_url).skip_if_absent(),
                     field("response_id", &M::response_id).skip_if_absent(),
                     field("response_model", &M::response_model).skip_if_absent(),
                     field("response_object", &M::response_object).skip_if_absent(),
                     field("first_token_ms", &M::first_token_ms).skip_if_absent(),
                     field("duration_ms", &M::duration_ms).skip_if_absent());
  }
};

// Whole milliseconds of a duration, rounded down; a negative duration counts as 0.
uint64_t whole_millis(std::chrono::nanoseconds d);

// One tool call of a reply, copied from a ToolUse block; args may be any JSON value.
struct ToolCall {
  std::string id;  // the tool result must carry it as tool_use_id
  std::string name;
  json::Value args;

  bool operator==(const ToolCall&) const = default;
};

struct LlmResponse {
  Message message;  // role "assistant"
  TokenUsage usage;
  std::optional<std::string> stop_reason;  // as the provider spelled it
  std::optional<LlmResponseMeta> meta;

  bool operator==(const LlmResponse&) const = default;

  // Message::text of the reply.
  std::string text() const;
  // One call per ToolUse block, in block order; independent copies.
  std::vector<ToolCall> tool_calls() const;
};

// Items of a streamed reply (StreamEvent::TextDelta ... StreamEvent::Done).
struct StreamTextDelta {
  std::string text;  // the next fragment of answer text
  bool operator==(const StreamTextDelta&) const = default;
};
struct StreamToolUseStart {
  std::string id;
  std::string name;
  bool operator==(const StreamToolUseStart&) const = default;
};
struct StreamToolUseInputDelta {
  std::string partial_json;  // the next fragment of the arguments of the call begun last
  bool operator==(const StreamToolUseInputDelta&) const = default;
};
struct StreamDone {
  LlmResponse response;  // the whole reply assembled from the stream; always the last item
  bool operator==(const StreamDone&) const = default;
};

struct StreamEvent
    : std::variant<StreamTextDelta, StreamToolUseStart, StreamToolUseInputDelta, StreamDone> {
  using TextDelta = StreamTextDelta;
  using ToolUseStart = StreamToolUseStart;
  using ToolUseInputDelta = StreamToolUseInputDelta;
  using Done = StreamDone;
  using variant::variant;
};

}  // namespace ovrin::code
