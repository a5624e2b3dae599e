// The Zhipu client: Zhipu's chat-completions interface speaks the OpenAI-compatible wire, so an
// inner OpenAiClient with Zhipu's origin, path and provider name serves both operations.
// Immutable once built; any number of overlapping calls from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/llm/openai.hpp"

namespace ovrin::code {

inline constexpr std::string_view kZhipuDefaultBaseUrl = "https://open.bigmodel.cn";
inline constexpr std::string_view kZhipuChatPath = "/api/paas/v4/chat/completions";

class ZhipuClient final : public LlmClient {
 public:
  // Provider "zhipu", Zhipu's origin and "/api/paas/v4/chat/completions", else as OpenAiClient.
  static ZhipuClient create(std::string api_key, std::string model,
                            HttpClientHandle http = nullptr);

  // A new origin; the Zhipu path stays.
  ZhipuClient with_base_url(std::string_view url) &&;
  ZhipuClient with_retry_config(RetryConfig config) &&;
  ZhipuClient with_temperature(float temperature) &&;
  ZhipuClient with_max_tokens(uint64_t max_tokens) &&;
  ZhipuClient with_http_client(HttpClientHandle http) &&;
  ZhipuClient with_retry_env(RetryEnv env) &&;

  const OpenAiClient& inner() const { return inner_; }

  rt::Task<Result<LlmResponse, GeneralError>> complete(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools,
      std::optional<ToolChoice> tool_choice = std::nullopt) const override;

  rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>> complete_streaming(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice = std::nullopt,
      std::optional<rt::CancellationToken> cancel = std::nullopt) const override;

 private:
  explicit ZhipuClient(OpenAiClient inner) : inner_(std::move(inner)) {}

  OpenAiClient inner_;
};

}  // namespace ovrin::code
