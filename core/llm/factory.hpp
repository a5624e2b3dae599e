// The client factory: an LlmConfig becomes a shared handle to the client family its provider
// name selects ("openai"/"gpt", "zhipu"/"glm"/"bigmodel", "anthropic"/"claude", and any other
// name an OpenAI-compatible client). Pure apart from the log line; thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config/llm_config.hpp"
#include "core/llm/http.hpp"
#include "core/llm/llm_client.hpp"

namespace ovrin::code {

inline constexpr std::string_view kLlmFactoryLogTarget = "ovrin_code_core::llm::factory";

// Never fails: an unknown provider name is served by the OpenAI-compatible client (at its
// configured base URL) and logged at INFO.
LlmClientHandle create_llm_client(LlmConfig config);

// The HTTP clients of one owner (an agent and its sessions), one per provider endpoint, so the
// clients talking to one endpoint share its connections. Thread-safe.
class HttpClientPool {
 public:
  // The endpoint's client, made on first use. The endpoint is the configured base URL, else
  // the family's own origin.
  HttpClientHandle for_config(const LlmConfig& config);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, HttpClientHandle, std::less<>> clients_;  // guarded by mu_
};

using HttpClientPoolHandle = std::shared_ptr<HttpClientPool>;

// The same, over the pool's client for the config's endpoint.
LlmClientHandle create_llm_client(LlmConfig config, HttpClientPool& pool);

}  // namespace ovrin::code
