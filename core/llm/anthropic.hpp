// The client of the Anthropic messages interface: the request (URL, headers, body), the
// non-streamed and streamed calls with retries, and the stream processor that turns the
// event stream into StreamEvent items, as a sans-io part fed by one task per stream.
// AnthropicClient is immutable once built and shared by const handle; calls may overlap from
// any thread. An AnthropicStreamProcessor belongs to one stream and is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/llm_config.hpp"
#include "core/llm/http.hpp"
#include "core/llm/llm_client.hpp"
#include "core/llm/retry.hpp"
#include "platform/http/sse.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

struct AnthropicStreamEvent;

class AnthropicClient final : public LlmClient {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
  static constexpr std::string_view kMessagesPath = "/v1/messages";
  static constexpr std::string_view kApiVersion = "2023-06-01";
  static constexpr std::string_view kBetaFeatures = "prompt-caching-2024-07-31";
  static constexpr uint64_t kDefaultMaxTokens = 8192;

  // Provider "anthropic", the default origin and retry settings, 8192 output tokens, no
  // temperature or thinking budget; `http`, else an HTTP client of its own.
  static AnthropicClient create(std::string api_key, std::string model,
                                HttpClientHandle http = nullptr);

  // base_url becomes normalize_llm_base_url(url).
  AnthropicClient with_base_url(std::string_view url) &&;
  // Another transport (tests use a recording fake).
  AnthropicClient with_http(HttpClientHandle client) &&;

  // base_url followed by /v1/messages.
  std::string messages_url() const;
  // x-api-key, anthropic-version, anthropic-beta, in that order.
  http::Headers request_headers() const;
  // The body of either call (without "stream"). With a thinking budget the output limit is
  // kept above it: max_tokens <= budget sends budget + max_tokens.
  json::Value build_request_body(std::span<const Message> messages,
                                 const std::optional<std::string>& system,
                                 std::span<const ToolDefinition> tools,
                                 std::optional<ToolChoice> tool_choice = std::nullopt) const;
  // The same body as the JSON text sent, with "stream": true when `stream`.
  std::string write_request_body(std::span<const Message> messages,
                                 const std::optional<std::string>& system,
                                 std::span<const ToolDefinition> tools,
                                 std::optional<ToolChoice> tool_choice, bool stream) const;

  rt::Task<Result<LlmResponse, GeneralError>> complete(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools,
      std::optional<ToolChoice> tool_choice = std::nullopt) const override;

  rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>> complete_streaming(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice = std::nullopt,
      std::optional<rt::CancellationToken> cancel = std::nullopt) const override;

  std::string provider_name = "anthropic";
  std::string api_key;
  std::string model;
  std::string base_url{kDefaultBaseUrl};
  RetryConfig retry_config;
  RetryEnv retry_env;  // the clock and wait of the retry runs (tests replace them)
  std::optional<float> temperature;
  uint64_t max_tokens = kDefaultMaxTokens;
  std::optional<uint64_t> thinking_budget;
  HttpClientHandle http;
};

// Turns the bytes of one streamed reply into StreamEvent items. Events are framed by an
// SseReader and separated by LF LF only; each "data: " line is read on its own as one event;
// other lines, unreadable payloads, ping and error events are skipped. Text, tool calls and
// thinking (built from thinking and signature deltas) are assembled into the Done item sent at
// "message_stop"; nothing follows Done. Bytes may be split anywhere, inside a character
// included. An event, or the reply being assembled, larger than `max_bytes` ends the stream
// without Done, as a read error does.
class AnthropicStreamProcessor {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kDefaultMaxBytes = http::SseReader::kDefaultMaxEventBytes;

  AnthropicStreamProcessor(std::string provider, std::string model, std::string url,
                           TimePoint start, std::size_t max_bytes = kDefaultMaxBytes);

  // Appends to `out` every item the events completed by `bytes` produce; `now` stamps the
  // first token and the duration.
  void feed(std::string_view bytes, TimePoint now, std::vector<StreamEvent>& out);

  // Done has been produced, or the stream failed; the rest of the body is of no interest.
  bool finished() const { return finished_; }
  // What the processor holds of the reply and of the event being framed, in bytes (roughly).
  std::size_t kept_bytes() const;

 private:
  void process_event(const http::SseEvent& event, TimePoint now, std::vector<StreamEvent>& out);
  void apply(AnthropicStreamEvent&& event, TimePoint now, std::vector<StreamEvent>& out);
  void mark_first_token(TimePoint now);
  void flush_text();
  void finish_tool();
  void finish_thinking();

  std::string provider_;
  std::string model_;
  std::string url_;
  TimePoint start_;
  std::size_t max_bytes_;

  http::SseReader reader_;
  std::vector<http::SseEvent> events_;  // reused between feeds
  std::vector<ContentBlock> blocks_;
  std::size_t block_bytes_ = 0;  // held by blocks_ and thinking_
  std::string text_;
  std::string tool_id_;  // empty: no tool call open
  std::string tool_name_;
  std::string tool_input_;
  std::optional<ContentBlock> thinking_;  // an open thinking or redacted-thinking block
  TokenUsage usage_;
  std::optional<std::string> stop_reason_;
  std::optional<std::string> response_id_;
  std::optional<std::string> response_model_;
  std::optional<std::string> response_object_ = "message";
  std::optional<uint64_t> first_token_ms_;
  bool finished_ = false;
};

}  // namespace ovrin::code
