// Resolution of a "provider/model" name into the settings of one LLM client: the provider entry
// by name, its model entry by id, the model's key and endpoint winning over the provider's.
// Pure functions over the loaded catalogue; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/config/llm_config.hpp"
#include "core/config/model_config.hpp"
#include "core/records/error.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

// A provider entry and one of its models; both point into the catalogue they were found in.
struct ModelEntry {
  const ProviderConfig* provider = nullptr;
  const ModelConfig* model = nullptr;
};

// "local/team/model-a" -> ("local", "team/model-a"): split at the first "/"; nothing without one.
std::optional<std::pair<std::string_view, std::string_view>> split_model_name(
    std::string_view name);

// The first provider named `provider` and, among its models only, the first with `model_id`.
// A later provider of the same name is never consulted.
std::optional<ModelEntry> find_model_entry(std::span<const ProviderConfig> providers,
                                           std::string_view provider, std::string_view model_id);

// The client settings for an entry: nothing when neither the model nor the provider has a key
// (an empty key counts as one). A provider name without a built-in endpoint and no base URL
// on either entry is refused with a configuration error, so that its key never reaches another
// provider's origin.
Result<std::optional<LlmConfig>, CodeError> llm_config_for(const ModelEntry& entry,
                                                           std::optional<uint64_t> thinking_budget);

}  // namespace ovrin::code
