// The settings of one language-model client as model resolution builds them, the retry settings
// of its requests, and the table of provider names that select a client family with a built-in
// endpoint. Plain values and pure functions; thread-safe. The debug text never shows the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::code {

struct RetryConfig {
  std::vector<uint16_t> retryable_statuses = {429, 500, 502, 503, 529};  // only membership counts
  uint64_t initial_delay_ms = 1000;
  uint64_t max_delay_ms = 30000;  // cap of the computed backoff
  uint32_t max_retries = 3;       // after the first attempt

  bool is_retryable_status(uint16_t status) const;

  bool operator==(const RetryConfig&) const = default;
};

struct LlmConfig {
  std::string provider;  // selects the client family and names the client
  std::string model;
  std::string api_key;
  std::optional<std::string> base_url;      // replaces the family's built-in origin
  std::optional<RetryConfig> retry_config;  // absent: RetryConfig{}
  std::optional<float> temperature;
  bool disable_temperature = false;  // true: no temperature is sent, even if set
  std::optional<uint64_t> max_tokens;
  std::optional<uint64_t> thinking_budget;  // used by the Anthropic family only

  LlmConfig() = default;
  // Every optional setting absent.
  LlmConfig(std::string provider, std::string model, std::string api_key);

  bool operator==(const LlmConfig&) const = default;
};

// `LlmConfig { provider: "p", model: "m", api_key: [REDACTED], base_url: None, ... }`.
std::string debug_string(const LlmConfig& config);

// The client family a provider name selects; names compare byte for byte.
enum class ProviderFamily {
  OpenAi,      // "openai", "gpt"
  Zhipu,       // "zhipu", "glm", "bigmodel"
  Anthropic,   // "anthropic", "claude"
  Compatible,  // any other name: an OpenAI-compatible server that needs its own base URL
};
ProviderFamily provider_family(std::string_view provider);

// The origin a family talks to without a configured base URL; nothing for Compatible, whose
// key must never go to another provider's origin.
std::optional<std::string_view> builtin_origin(ProviderFamily family);

}  // namespace ovrin::code
