// The client factory: an LlmConfig becomes a shared handle to the client family its provider
// name selects ("openai"/"gpt", "zhipu"/"glm"/"bigmodel", "anthropic"/"claude", and any other
// name an OpenAI-compatible client). Pure apart from the log line; thread-safe.
#pragma once

#include <string_view>

#include "core/config/llm_config.hpp"
#include "core/llm/llm_client.hpp"

namespace ovrin::code {

inline constexpr std::string_view kLlmFactoryLogTarget = "ovrin_code_core::llm::factory";

// Never fails: an unknown provider name is served by the OpenAI-compatible client (at its
// configured base URL) and logged at INFO.
LlmClientHandle create_llm_client(LlmConfig config);

}  // namespace ovrin::code
