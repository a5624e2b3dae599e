/*
 * Implements the retry status check, the debug text of an LlmConfig, the mapping from provider
 * name to client family, and the mapping from family to built-in origin. debug_string writes each
 * field in declaration order. The key is always replaced by the redaction text, and the base URL
 * goes through redact_url_for_debug before quoting. Absent optionals are written by
 * optional_field.
 */
#include "core/config/llm_config.hpp"

#include <algorithm>
#include <utility>

#include "core/config/model_config.hpp"
#include "platform/log/field.hpp"
#include "platform/text/float_display.hpp"
#include "platform/text/quote.hpp"

namespace ovrin::code {
namespace {

using debug_text::optional_field;

}  // namespace

// A linear search over the list, so neither order nor duplicates change the answer.
bool RetryConfig::is_retryable_status(uint16_t status) const {
  return std::find(retryable_statuses.begin(), retryable_statuses.end(), status) !=
         retryable_statuses.end();
}

LlmConfig::LlmConfig(std::string provider, std::string model, std::string api_key)
    : provider(std::move(provider)), model(std::move(model)), api_key(std::move(api_key)) {}

std::string debug_string(const LlmConfig& c) {
  std::string out = "LlmConfig { provider: ";
  text::append_debug_quoted(out, c.provider);
  out += ", model: ";
  text::append_debug_quoted(out, c.model);
  out += ", api_key: ";
  // Neither the key's length nor whether it is empty shows; only the fixed redaction text is
  // written.
  out.append(log::kRedactedText);
  out += ", base_url: ";
  optional_field(out, c.base_url, [&](const std::string& u) {
    text::append_debug_quoted(out, redact_url_for_debug(u));
  });
  out += ", retry_config: ";
  optional_field(out, c.retry_config, [&](const RetryConfig& r) {
    out += "RetryConfig { retryable_statuses: [";
    for (size_t i = 0; i < r.retryable_statuses.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(r.retryable_statuses[i]);
    }
    out += "], initial_delay_ms: " + std::to_string(r.initial_delay_ms) +
           ", max_delay_ms: " + std::to_string(r.max_delay_ms) +
           ", max_retries: " + std::to_string(r.max_retries) + " }";
  });
  out += ", temperature: ";
  optional_field(out, c.temperature, [&](float t) { out += text::display_f32(t); });
  out += ", disable_temperature: ";
  out += c.disable_temperature ? "true" : "false";
  out += ", max_tokens: ";
  optional_field(out, c.max_tokens, [&](uint64_t n) { out += std::to_string(n); });
  out += ", thinking_budget: ";
  optional_field(out, c.thinking_budget, [&](uint64_t n) { out += std::to_string(n); });
  out += " }";
  return out;
}

// "OpenAI" with capitals, or any unlisted name, falls to Compatible and so gets no built-in
// origin.
ProviderFamily provider_family(std::string_view provider) {
  if (provider == "openai" || provider == "gpt") return ProviderFamily::OpenAi;
  if (provider == "zhipu" || provider == "glm" || provider == "bigmodel") {
    return ProviderFamily::Zhipu;
  }
  if (provider == "anthropic" || provider == "claude") return ProviderFamily::Anthropic;
  return ProviderFamily::Compatible;
}

std::optional<std::string_view> builtin_origin(ProviderFamily family) {
  switch (family) {
    case ProviderFamily::OpenAi:
      return "https://api.openai.com";
    case ProviderFamily::Zhipu:
      return "https://open.bigmodel.cn/api/paas/v4";
    case ProviderFamily::Anthropic:
      return "https://api.anthropic.com";
    case ProviderFamily::Compatible:
      return std::nullopt;
  }
  // Reached only for a value outside the enumerators, which is treated like Compatible.
  return std::nullopt;
}

}  // namespace ovrin::code
