/*
 * Checks that the factory picks the client family, provider name and request URL from the provider
 * name and base URL, and that it logs only when it falls back to the OpenAI-compatible client. It
 * also checks that tuning settings reach each family and that HttpClientPool hands one HTTP client
 * to every client of an endpoint. The helpers read the built client through dynamic_cast, looking
 * through a ZhipuClient to its inner OpenAI client, so tests compare plain values instead of
 * client types.
 */
#include "core/llm/factory.hpp"

#include <gtest/gtest.h>

#include "core/llm/anthropic.hpp"
#include "core/llm/openai.hpp"
#include "core/llm/zhipu.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

// Families as the test sees them; the compatible path shows up as OpenAi.
enum class Family { OpenAi, Zhipu, Anthropic };

struct Built {
  Family family;
  std::string provider_name;
  std::string url;  // where a request would go
};

// Zhipu is tried after OpenAI and read through its inner client; anything else is expected to be
// an AnthropicClient.
Built inspect(const LlmClientHandle& client) {
  if (auto* o = dynamic_cast<const OpenAiClient*>(client.get())) {
    return {Family::OpenAi, o->provider_name(), o->base_url() + o->chat_path()};
  }
  if (auto* z = dynamic_cast<const ZhipuClient*>(client.get())) {
    return {Family::Zhipu, z->inner().provider_name(),
            z->inner().base_url() + z->inner().chat_path()};
  }
  auto* a = dynamic_cast<const AnthropicClient*>(client.get());
  EXPECT_NE(a, nullptr);
  return {Family::Anthropic, a->provider_name, a->messages_url()};
}

TEST(CreateLlmClient, ProviderTable) {
  struct Row {
    const char* provider;
    std::optional<std::string> base_url;
    Family family;
    const char* name;
    const char* url;
    bool logged;
  };
  // Names match case-sensitively, so "OpenAI" and "Anthropic" are not recognised and go to the
  // compatible client, which logs. All Zhipu aliases report "zhipu", while the other families keep
  // the configured name. An empty provider with an empty base URL leaves just the path
  // "/v1/chat/completions".
  const Row rows[] = {
      {"openai", {}, Family::OpenAi, "openai", "https://api.openai.com/v1/chat/completions", false},
      {"gpt", {}, Family::OpenAi, "gpt", "https://api.openai.com/v1/chat/completions", false},
      {"zhipu",
       {},
       Family::Zhipu,
       "zhipu",
       "https://open.bigmodel.cn/api/paas/v4/chat/completions",
       false},
      {"glm",
       {},
       Family::Zhipu,
       "zhipu",
       "https://open.bigmodel.cn/api/paas/v4/chat/completions",
       false},
      {"bigmodel", std::string("https://glm.local/"), Family::Zhipu, "zhipu",
       "https://glm.local/api/paas/v4/chat/completions", false},
      {"anthropic",
       {},
       Family::Anthropic,
       "anthropic",
       "https://api.anthropic.com/v1/messages",
       false},
      {"claude", std::string("https://c.local/v1"), Family::Anthropic, "claude",
       "https://c.local/v1/messages", false},
      {"custom", std::string("http://127.0.0.1:8000/v1/"), Family::OpenAi, "custom",
       "http://127.0.0.1:8000/v1/chat/completions", true},
      {"OpenAI", {}, Family::OpenAi, "OpenAI", "https://api.openai.com/v1/chat/completions", true},
      {"Anthropic",
       {},
       Family::OpenAi,
       "Anthropic",
       "https://api.openai.com/v1/chat/completions",
       true},
      {"", std::string(""), Family::OpenAi, "", "/v1/chat/completions", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.provider);
    // A fresh capture for each row, so each row's expectation counts only its own log lines.
    log::CaptureSink logs("ovrin_code_core::llm::factory=trace");
    LlmConfig config(r.provider, "m", "k");
    config.base_url = r.base_url;
    Built b = inspect(create_llm_client(config));
    EXPECT_EQ(b.family, r.family);
    EXPECT_EQ(b.provider_name, r.name);
    EXPECT_EQ(b.url, r.url);
    auto events = logs.events();
    if (r.logged) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, log::Level::Info);
      EXPECT_EQ(events[0].message,
                std::string("Using OpenAI-compatible client for provider '") + r.provider + "'");
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(CreateLlmClient, TuningReachesEachFamily) {
  RetryConfig retry;
  // Clearing the retryable statuses makes this config differ from the default, so equality proves
  // the config was passed through rather than defaulted.
  retry.retryable_statuses.clear();
  retry.max_retries = 1;
  for (const char* provider : {"openai", "glm", "claude"}) {
    SCOPED_TRACE(provider);
    LlmConfig config(provider, "m", "k");
    config.retry_config = retry;
    config.temperature = 0.2f;
    config.max_tokens = 77;
    // Only the Anthropic client holds a thinking budget; the other families are checked without
    // it.
    config.thinking_budget = 5000;
    LlmClientHandle client = create_llm_client(config);
    if (auto* a = dynamic_cast<const AnthropicClient*>(client.get())) {
      EXPECT_EQ(a->retry_config, retry);
      EXPECT_EQ(a->temperature, 0.2f);
      EXPECT_EQ(a->max_tokens, 77u);
      EXPECT_EQ(a->thinking_budget, 5000u);
      continue;
    }
    const OpenAiClient* o = dynamic_cast<const OpenAiClient*>(client.get());
    // A Zhipu client's settings live on its inner OpenAI client.
    if (!o) o = &dynamic_cast<const ZhipuClient&>(*client).inner();
    EXPECT_EQ(o->retry_config(), retry);
    EXPECT_EQ(o->temperature(), 0.2f);
    EXPECT_EQ(o->max_tokens(), 77u);
  }
}

// The HTTP client a family's client holds.
HttpClientHandle http_of(const LlmClientHandle& client) {
  if (auto* a = dynamic_cast<const AnthropicClient*>(client.get())) return a->http;
  if (auto* z = dynamic_cast<const ZhipuClient*>(client.get())) return z->inner().http_client();
  return dynamic_cast<const OpenAiClient&>(*client).http_client();
}

TEST(CreateLlmClient, APoolGivesEachEndpointOneHttpClient) {
  HttpClientPool pool;
  // Builds a client from the pool and returns the HTTP client it ended up with.
  auto made = [&](const char* provider, std::optional<std::string> base_url) {
    LlmConfig config(provider, "m", "k");
    config.base_url = std::move(base_url);
    return http_of(create_llm_client(std::move(config), pool));
  };
  const HttpClientHandle openai = made("openai", std::nullopt);
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(made("gpt", std::nullopt), openai);
  // An explicit base URL equal to the OpenAI origin shares the built-in endpoint's client.
  EXPECT_EQ(made("openai", "https://api.openai.com/v1/"), openai);
  const HttpClientHandle local = made("local", "http://127.0.0.1:9/v1");
  EXPECT_NE(local, openai);
  // The local address maps to one endpoint with or without "/v1".
  EXPECT_EQ(made("other", "http://127.0.0.1:9"), local);
  const HttpClientHandle claude = made("claude", std::nullopt);
  EXPECT_NE(claude, openai);
  EXPECT_EQ(made("anthropic", std::nullopt), claude);
  EXPECT_NE(made("glm", std::nullopt), openai);
  // Four endpoints in all: the OpenAI origin, the local address, the Anthropic origin and the
  // Zhipu origin.
  EXPECT_EQ(pool.size(), 4u);
  // Without a pool each client has an HTTP client of its own.
  EXPECT_NE(http_of(create_llm_client(LlmConfig("openai", "m", "k"))), openai);
}

TEST(CreateLlmClient, DefaultsAndDisabledTemperature) {
  LlmConfig config("anthropic", "m", "k");
  config.temperature = 0.2f;
  // disable_temperature wins over the configured 0.2.
  config.disable_temperature = true;
  auto a = std::dynamic_pointer_cast<const AnthropicClient>(create_llm_client(config));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->temperature, std::nullopt);
  EXPECT_EQ(a->max_tokens, 8192u);
  EXPECT_EQ(a->retry_config, RetryConfig{});

  config.provider = "openai";
  auto o = std::dynamic_pointer_cast<const OpenAiClient>(create_llm_client(config));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->temperature(), std::nullopt);
  // Unlike Anthropic's default of 8192, the OpenAI client has no max_tokens unless one is
  // configured.
  EXPECT_EQ(o->max_tokens(), std::nullopt);
  EXPECT_EQ(o->retry_config(), RetryConfig{});
}

}  // namespace
}  // namespace ovrin::code
