// The OpenAI-compatible client (OpenAI's chat-completions interface and every server that speaks
// it) and its stream processor, which turns the event-stream body of a streamed reply into
// StreamEvent items without doing any I/O. A client is immutable once built and serves any
// number of overlapping calls from any thread; a processor belongs to one stream.
#pragma once

#include <cstdint>
#include <map>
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
#include "core/records/openai.hpp"
#include "platform/http/error.hpp"
#include "platform/http/sse.hpp"
#include "platform/time/clock.hpp"

namespace ovrin::code {

inline constexpr std::string_view kOpenAiLogTarget = "ovrin_code_core::llm::openai";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kOpenAiChatPath = "/v1/chat/completions";

// Turns the bytes of a streamed chat-completions reply into stream events. Events are framed by
// an SseReader as blocks ended by LF LF; only "data: " lines count, each payload one chunk or
// the end marker "[DONE]".
// The first "[DONE]" finalizes the reply into Done, and nothing is produced after it. A body
// that ends without "[DONE]" is finalized from what arrived (a trailing bare JSON object
// included); one that broke off with a read error produces no Done. An event, or the reply
// being assembled, larger than `max_bytes` fails the stream like a read error.
class OpenAiStreamProcessor {
 public:
  static constexpr std::size_t kDefaultMaxBytes = http::SseReader::kDefaultMaxEventBytes;

  struct Context {
    std::string provider;
    std::string model;
    std::string url;         // as it goes into the reply's meta (masked)
    time::SteadyTime start;  // when the call began: first_token_ms and duration_ms count from it
    std::shared_ptr<const time::Clock> clock = time::SystemClock::shared();
    std::size_t max_bytes = kDefaultMaxBytes;
  };

  explicit OpenAiStreamProcessor(Context context);

  // Appends the events that `bytes` completes to `out`.
  void feed(std::string_view bytes, std::vector<StreamEvent>& out);
  // The body ended: the reply is finalized unless "[DONE]" already did it, or nothing usable
  // arrived (a warning then, and no Done).
  void finish(std::vector<StreamEvent>& out);
  // The body broke off: logged, and no Done follows, so a cut answer is never taken as whole.
  void fail(const http::Error& error);
  // Done was produced or the stream failed; feed() and finish() produce nothing more.
  bool ended() const { return ended_; }
  // What the processor holds of the reply and of the event being framed, in bytes (roughly).
  std::size_t kept_bytes() const;

 private:
  struct PendingToolCall {
    std::string id;
    std::string name;
    std::string arguments;
  };

  void process_event(const http::SseEvent& event, std::vector<StreamEvent>& out);
  PendingToolCall& tool_call(uint64_t index);
  void replace(std::string& field, std::string_view value);
  void apply_chunk(const OpenAiStreamChunk& chunk, std::vector<StreamEvent>& out);
  void apply_trailing_response(const OpenAiResponse& reply);
  void answer_text(std::string_view fragment, bool send, std::vector<StreamEvent>& out);
  void mark_first_token();
  uint64_t elapsed_ms() const;
  void finalize(std::vector<StreamEvent>& out);

  Context ctx_;
  http::SseReader reader_;
  std::vector<http::SseEvent> events_;  // reused between feeds
  std::string text_;
  std::string reasoning_;
  std::map<uint64_t, PendingToolCall> tool_calls_;
  std::size_t tool_bytes_ = 0;  // held by tool_calls_
  std::optional<std::string> finish_reason_;
  TokenUsage usage_;
  std::optional<std::string> response_id_;
  std::optional<std::string> response_model_;
  std::optional<std::string> response_object_;
  std::optional<uint64_t> first_token_ms_;
  bool parsed_any_ = false;
  bool ended_ = false;
};

// Reads `body` through `processor` into `events` until the body ends, the reply is complete or
// the receiver goes away (which stops at once and so drops the body and its transfer).
rt::Task<void> feed_openai_stream(OpenAiStreamProcessor processor, ByteStream body,
                                  rt::mpsc::Sender<StreamEvent> events);

class OpenAiClient final : public LlmClient {
 public:
  // Provider "openai", the OpenAI origin, "/v1/chat/completions", default retries, no
  // temperature, no output limit; `http`, else a default HTTP client of its own.
  static OpenAiClient create(std::string api_key, std::string model,
                             HttpClientHandle http = nullptr);

  // normalize_llm_base_url(url).
  OpenAiClient with_base_url(std::string_view url) &&;
  // `path`, with a leading "/" added when it has none ("" gives "/").
  OpenAiClient with_chat_path(std::string_view path) &&;
  OpenAiClient with_provider_name(std::string name) &&;
  OpenAiClient with_retry_config(RetryConfig config) &&;
  OpenAiClient with_temperature(float temperature) &&;
  OpenAiClient with_max_tokens(uint64_t max_tokens) &&;
  OpenAiClient with_http_client(HttpClientHandle http) &&;
  // The clock and wait of the retry runs, and the clock of the timings (tests).
  OpenAiClient with_retry_env(RetryEnv env) &&;

  const std::string& provider_name() const { return provider_name_; }
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& chat_path() const { return chat_path_; }
  const RetryConfig& retry_config() const { return retry_config_; }
  std::optional<float> temperature() const { return temperature_; }
  std::optional<uint64_t> max_tokens() const { return max_tokens_; }
  const HttpClientHandle& http_client() const { return http_; }

  rt::Task<Result<LlmResponse, GeneralError>> complete(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools,
      std::optional<ToolChoice> tool_choice = std::nullopt) const override;

  rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>> complete_streaming(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice = std::nullopt,
      std::optional<rt::CancellationToken> cancel = std::nullopt) const override;

 private:
  OpenAiClient(std::string api_key, std::string model, HttpClientHandle http);

  std::string provider_name_ = "openai";
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  std::string chat_path_;
  RetryConfig retry_config_;
  std::optional<float> temperature_;
  std::optional<uint64_t> max_tokens_;
  HttpClientHandle http_;
  RetryEnv retry_env_;
};

}  // namespace ovrin::code
