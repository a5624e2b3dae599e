/*
 * Implements the parsing entry points and conversions declared for the OpenAI-compatible records.
 * Both from_json_str functions hand the whole text to the generic JSON reader.
 * openai_response_to_llm builds the provider-neutral response from the first choice, and its usage
 * through to_token_usage.
 */
#include "core/records/openai.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace ovrin::code {

using json::Value;


Result<OpenAiResponse, json::Error> OpenAiResponse::from_json_str(std::string_view text) {
  return json::from_str<OpenAiResponse>(text);
}

Result<OpenAiStreamChunk, json::Error> OpenAiStreamChunk::from_json_str(std::string_view text) {
  return json::from_str<OpenAiStreamChunk>(text);
}

std::optional<std::string> merge_stream_text_fragment(std::string& gathered,
                                                      std::string_view fragment) {
  if (fragment.empty()) return std::nullopt;
  // With gathered "Hel", the fragment "Hello" is longer and starts with "Hel", so only "lo" is
  // appended and returned. A second "Hel" is not longer, so it is appended whole and gives
  // "HelHel".
  if (fragment.size() > gathered.size() && fragment.starts_with(gathered)) {
    fragment.remove_prefix(gathered.size());
  }
  gathered += fragment;
  return std::string(fragment);
}

TokenUsage to_token_usage(const OpenAiUsage& usage) {
  TokenUsage out;
  out.prompt_tokens = usage.prompt_tokens;
  out.completion_tokens = usage.completion_tokens;
  out.total_tokens = usage.total_tokens;
  // When details are present but cached_tokens is missing, cache_read_tokens stays unset.
  // cache_write_tokens is never filled from this wire.
  if (usage.prompt_tokens_details) {
    out.cache_read_tokens = usage.prompt_tokens_details->cached_tokens;
  }
  return out;
}

std::optional<LlmResponse> openai_response_to_llm(const OpenAiResponse& reply) {
  if (reply.choices.empty()) return std::nullopt;
  const OpenAiChoice& first = reply.choices.front();
  const OpenAiMessage& m = first.message;

  LlmResponse out;
  out.message.role = "assistant";
  // An empty content string adds no block, so a reply made only of tool calls holds only ToolUse
  // blocks.
  if (m.content && !m.content->empty()) out.message.content.emplace_back(TextBlock{*m.content});
  if (m.tool_calls) {
    for (const OpenAiToolCall& call : *m.tool_calls) {
      out.message.content.emplace_back(
          ToolUseBlock{call.id, call.function.name,
                       parse_tool_arguments(call.function.name, call.function.arguments)});
    }
  }
  out.message.reasoning_content = m.reasoning_content;
  out.usage = to_token_usage(reply.usage);
  out.stop_reason = first.finish_reason;
  LlmResponseMeta meta;
  meta.response_id = reply.id;
  meta.response_model = reply.model;
  meta.response_object = reply.object;
  out.meta = std::move(meta);
  return out;
}

}  // namespace ovrin::code
