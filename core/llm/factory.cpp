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
  client = std::move(client).with_retry_config(std::move(retry));
  if (config.base_url) client = std::move(client).with_base_url(*config.base_url);
  if (!config.disable_temperature && config.temperature) {
    client = std::move(client).with_temperature(*config.temperature);
  }
  if (config.max_tokens) client = std::move(client).with_max_tokens(*config.max_tokens);
  return client;
}

LlmClientHandle openai_client(LlmConfig config, RetryConfig retry) {
  OpenAiClient client =
      OpenAiClient::create(config.api_key, config.model).with_provider_name(config.provider);
  return std::make_shared<const OpenAiClient>(
      configure(std::move(client), config, std::move(retry)));
}

LlmClientHandle zhipu_client(LlmConfig config, RetryConfig retry) {
  ZhipuClient client = ZhipuClient::create(config.api_key, config.model);
  return std::make_shared<const ZhipuClient>(
      configure(std::move(client), config, std::move(retry)));
}

LlmClientHandle anthropic_client(LlmConfig config, RetryConfig retry) {
  AnthropicClient client = AnthropicClient::create(config.api_key, config.model);
  client.provider_name = config.provider;
  client.retry_config = std::move(retry);
  if (config.base_url) client = std::move(client).with_base_url(*config.base_url);
  if (!config.disable_temperature && config.temperature) client.temperature = config.temperature;
  if (config.max_tokens) client.max_tokens = *config.max_tokens;
  if (config.thinking_budget) client.thinking_budget = config.thinking_budget;
  return std::make_shared<const AnthropicClient>(std::move(client));
}

}  // namespace

LlmClientHandle create_llm_client(LlmConfig config) {
  RetryConfig retry = config.retry_config.value_or(RetryConfig{});
  switch (provider_family(config.provider)) {
    case ProviderFamily::OpenAi:
      return openai_client(std::move(config), std::move(retry));
    case ProviderFamily::Zhipu:
      return zhipu_client(std::move(config), std::move(retry));
    case ProviderFamily::Anthropic:
      return anthropic_client(std::move(config), std::move(retry));
    case ProviderFamily::Compatible:
      OVRIN_INFO(kLlmFactoryLogTarget, "Using OpenAI-compatible client for provider '{}'",
                 config.provider);
      return openai_client(std::move(config), std::move(retry));
  }
  return openai_client(std::move(config), std::move(retry));
}

}  // namespace ovrin::code
