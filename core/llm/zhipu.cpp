/*
 * A client for the Zhipu endpoint, built as an OpenAiClient with the provider name set to "zhipu"
 * and the Zhipu base URL and chat path. Each builder moves the inner client through the matching
 * OpenAiClient builder and then moves the wrapper out. Requests pass straight to the inner client.
 */
#include "core/llm/zhipu.hpp"

#include <utility>

namespace ovrin::code {

ZhipuClient ZhipuClient::create(std::string api_key, std::string model, HttpClientHandle http) {
  // The base URL is set after create, so it replaces the OpenAI default; a later with_base_url
  // replaces it again.
  return ZhipuClient(OpenAiClient::create(std::move(api_key), std::move(model), std::move(http))
                         .with_provider_name("zhipu")
                         .with_base_url(kZhipuDefaultBaseUrl)
                         .with_chat_path(kZhipuChatPath));
}

// It is rvalue-qualified, so the object it is called on is left moved-from.
ZhipuClient ZhipuClient::with_base_url(std::string_view url) && {
  inner_ = std::move(inner_).with_base_url(url);
  return std::move(*this);
}

ZhipuClient ZhipuClient::with_retry_config(RetryConfig config) && {
  inner_ = std::move(inner_).with_retry_config(std::move(config));
  return std::move(*this);
}

ZhipuClient ZhipuClient::with_temperature(float temperature) && {
  inner_ = std::move(inner_).with_temperature(temperature);
  return std::move(*this);
}

ZhipuClient ZhipuClient::with_max_tokens(uint64_t max_tokens) && {
  inner_ = std::move(inner_).with_max_tokens(max_tokens);
  return std::move(*this);
}

ZhipuClient ZhipuClient::with_http_client(HttpClientHandle http) && {
  inner_ = std::move(inner_).with_http_client(std::move(http));
  return std::move(*this);
}

ZhipuClient ZhipuClient::with_retry_env(RetryEnv env) && {
  inner_ = std::move(inner_).with_retry_env(std::move(env));
  return std::move(*this);
}

rt::Task<Result<LlmResponse, GeneralError>> ZhipuClient::complete(
    std::span<const Message> messages, std::optional<std::string> system,
    std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice) const {
  // This forwards unchanged, so retries, request bodies and parsing are those of the
  // OpenAI-compatible client.
  return inner_.complete(messages, std::move(system), tools, tool_choice);
}

rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>> ZhipuClient::complete_streaming(
    std::span<const Message> messages, std::optional<std::string> system,
    std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice,
    std::optional<rt::CancellationToken> cancel) const {
  return inner_.complete_streaming(messages, std::move(system), tools, tool_choice,
                                   std::move(cancel));
}

}  // namespace ovrin::code
