#include "core/config/model_resolution.hpp"

#include <string>

#include "platform/text/quote.hpp"

namespace ovrin::code {

std::optional<std::pair<std::string_view, std::string_view>> split_model_name(
    std::string_view name) {
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{name.substr(0, slash), name.substr(slash + 1)};
}

std::optional<ModelEntry> find_model_entry(std::span<const ProviderConfig> providers,
                                           std::string_view provider, std::string_view model_id) {
  for (const auto& p : providers) {
    if (p.name != provider) continue;
    for (const auto& m : p.models) {
      if (m.id == model_id) return ModelEntry{&p, &m};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Result<std::optional<LlmConfig>, CodeError> llm_config_for(
    const ModelEntry& entry, std::optional<uint64_t> thinking_budget) {
  const ProviderConfig& p = *entry.provider;
  const ModelConfig& m = *entry.model;
  const std::optional<std::string>& key = m.api_key ? m.api_key : p.api_key;
  if (!key) return std::optional<LlmConfig>();

  LlmConfig out(p.name, m.id, *key);
  if (m.base_url) {
    out.base_url = m.base_url;
  } else if (p.base_url) {
    out.base_url = p.base_url;
  }
  if (!out.base_url && !builtin_origin(provider_family(p.name))) {
    return unexpected(CodeError::config(
        "provider " + text::debug_quoted(p.name) +
        " has no baseUrl: only openai, gpt, anthropic, claude, zhipu, glm and bigmodel have a "
        "built-in endpoint, so set baseUrl on the provider or the model"));
  }
  if (m.reasoning && thinking_budget) out.thinking_budget = thinking_budget;
  if (m.limit.output != 0) out.max_tokens = m.limit.output;
  if (!m.temperature) out.disable_temperature = true;
  return std::optional<LlmConfig>(std::move(out));
}

}  // namespace ovrin::code
