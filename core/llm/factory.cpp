/*
 * Builds a shared const client for an LlmConfig by mapping the provider name to a family and
 * constructing that family's client over an optional HTTP client. OpenAI and Zhipu clients get
 * their shared settings through configure. The Anthropic client has its fields set directly and is
 * the only one that receives the thinking budget. HttpClientPool keys HTTP clients by endpoint, so
 * clients built from configs aimed at one endpoint share one HTTP client; create_llm_client
 * without a pool passes a null handle instead.
 */
#include "core/llm/factory.hpp"

#include <memory>
#include <utility>

#include "core/llm/anthropic.hpp"
#include "core/llm/openai.hpp"
#include "core/llm/zhipu.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

// The settings every family shares, applied the same way to each.
template <class Client>
Client configure(Client client, const LlmConfig& config, RetryConfig retry) {
  // Retry settings are always applied and the others only when set. Temperature is also skipped
  // when disabled, so a disabled temperature wins over a configured one.
  client = std::move(client).with_retry_config(std::move(retry));
  if (config.base_url) client = std::move(client).with_base_url(*config.base_url);
  if (!config.disable_temperature && config.temperature) {
    client = std::move(client).with_temperature(*config.temperature);
  }
  if (config.max_tokens) client = std::move(client).with_max_tokens(*config.max_tokens);
  return client;
}

LlmClientHandle openai_client(LlmConfig config, RetryConfig retry, HttpClientHandle http) {
  // The configured provider name is kept, so a compatible provider such as "custom" reports itself
  // under its own name.
  OpenAiClient client = OpenAiClient::create(config.api_key, config.model, std::move(http))
                            .with_provider_name(config.provider);
  return std::make_shared<const OpenAiClient>(
      configure(std::move(client), config, std::move(retry)));
}

LlmClientHandle zhipu_client(LlmConfig config, RetryConfig retry, HttpClientHandle http) {
  // No provider name is passed on here; the factory test expects "zhipu" for every Zhipu alias.
  ZhipuClient client = ZhipuClient::create(config.api_key, config.model, std::move(http));
  return std::make_shared<const ZhipuClient>(
      configure(std::move(client), config, std::move(retry)));
}

// Set field by field instead of through configure; the thinking budget is carried over only for
// this family.
LlmClientHandle anthropic_client(LlmConfig config, RetryConfig retry, HttpClientHandle http) {
  AnthropicClient client = AnthropicClient::create(config.api_key, config.model, std::move(http));
  client.provider_name = config.provider;
  client.retry_config = std::move(retry);
  if (config.base_url) client = std::move(client).with_base_url(*config.base_url);
  if (!config.disable_temperature && config.temperature) client.temperature = config.temperature;
  if (config.max_tokens) client.max_tokens = *config.max_tokens;
  if (config.thinking_budget) client.thinking_budget = config.thinking_budget;
  return std::make_shared<const AnthropicClient>(std::move(client));
}

LlmClientHandle create_llm_client_over(LlmConfig config, HttpClientHandle http) {
  // A missing retry config means the defaults, the same for every family.
  RetryConfig retry = config.retry_config.value_or(RetryConfig{});
  switch (provider_family(config.provider)) {
    case ProviderFamily::OpenAi:
      return openai_client(std::move(config), std::move(retry), std::move(http));
    case ProviderFamily::Zhipu:
      return zhipu_client(std::move(config), std::move(retry), std::move(http));
    case ProviderFamily::Anthropic:
      return anthropic_client(std::move(config), std::move(retry), std::move(http));
    case ProviderFamily::Compatible:
      // Any name no other family matched is served by the OpenAI client and logged once at INFO.
      OVRIN_INFO(kLlmFactoryLogTarget, "Using OpenAI-compatible client for provider '{}'",
                 config.provider);
      return openai_client(std::move(config), std::move(retry), std::move(http));
  }
  // Reached only for a family value outside the listed cases; it takes the same OpenAI path
  // without the log line.
  return openai_client(std::move(config), std::move(retry), std::move(http));
}

}  // namespace

LlmClientHandle create_llm_client(LlmConfig config) {
  return create_llm_client_over(std::move(config), nullptr);
}

HttpClientHandle HttpClientPool::for_config(const LlmConfig& config) {
  // The pool key is the normalized base URL, else the family's built-in origin, else an empty
  // string. Normalizing lets a base URL equal to a family's origin, or one address with and
  // without /v1, share a single client, as the pool test shows.
  std::string endpoint =
      config.base_url ? normalize_llm_base_url(*config.base_url)
                      : std::string(builtin_origin(provider_family(config.provider)).value_or(""));
  std::lock_guard lock(mu_);
  // try_emplace under the lock creates the HTTP client only on first insert, so concurrent first
  // uses of one endpoint still end up with a single client.
  auto [it, inserted] = clients_.try_emplace(std::move(endpoint));
  if (inserted) it->second = default_http_client();
  return it->second;
}

std::size_t HttpClientPool::size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

LlmClientHandle create_llm_client(LlmConfig config, HttpClientPool& pool) {
  HttpClientHandle http = pool.for_config(config);
  return create_llm_client_over(std::move(config), std::move(http));
}

}  // namespace ovrin::code
