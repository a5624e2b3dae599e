// The language-model catalogue of the configuration: providers with their credential, endpoint
// and models, and each model's flags, prices and token limits. Read from the configuration
// value tree, never written back. Plain values; thread-safe as values. The debug texts never
// show API keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/debug_text.hpp"
#include "platform/json/schema.hpp"

namespace ovrin::code {

// A URL as shown in debug texts: user information and query values replaced by [REDACTED].
using debug_text::redact_url_for_debug;

// Free texts from no fixed vocabulary ("text", "image", ...).
struct ModelModalities {
  std::vector<std::string> input;
  std::vector<std::string> output;

  bool operator==(const ModelModalities&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = ModelModalities;
    return record<C>("ModelModalities", field("input", &C::input).with_default(),
                     field("output", &C::output).with_default());
  }
};

// Prices as numbers without a unit attached.
struct ModelCost {
  double input = 0.0;
  double output = 0.0;
  double cache_read = 0.0;
  double cache_write = 0.0;

  bool operator==(const ModelCost&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = ModelCost;
    return record<C>("ModelCost", field("input", &C::input).with_default(),
                     field("output", &C::output).with_default(),
                     field("cacheRead", &C::cache_read).with_default(),
                     field("cacheWrite", &C::cache_write).with_default());
  }
};

// Token counts; 0 means not set.
struct ModelLimit {
  uint32_t context = 0;
  uint32_t output = 0;  // when set, the output-token limit of the model's client

  bool operator==(const ModelLimit&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = ModelLimit;
    return record<C>("ModelLimit", field("context", &C::context).with_default(),
                     field("output", &C::output).with_default());
  }
};

struct ModelConfig {
  std::string id;  // sent to the provider; matched byte for byte in "provider/model"
  std::string name;
  std::string family;
  std::optional<std::string> api_key;   // wins over the provider's
  std::optional<std::string> base_url;  // wins over the provider's
  bool attachment = false;
  bool reasoning = false;  // only such models receive the configured thinking budget
  bool tool_call = true;
  bool temperature = true;  // false: no sampling temperature is sent
  std::optional<std::string> release_date;
  ModelModalities modalities;
  ModelCost cost;
  ModelLimit limit;

  bool operator==(const ModelConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = ModelConfig;
    return record<C>(
        "ModelConfig", field("id", &C::id), field("name", &C::name).with_default(),
        field("family", &C::family).with_default(), field("apiKey", &C::api_key).with_default(),
        field("baseUrl", &C::base_url).with_default(),
        field("attachment", &C::attachment).with_default(),
        field("reasoning", &C::reasoning).with_default(),
        field("toolCall", &C::tool_call).with_default(),
        field("temperature", &C::temperature).with_default(),
        field("releaseDate", &C::release_date).with_default(),
        field("modalities", &C::modalities).with_default(), field("cost", &C::cost).with_default(),
        field("limit", &C::limit).with_default());
  }
};

struct ProviderConfig {
  std::string name;  // matched byte for byte in "provider/model"
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::vector<ModelConfig> models;

  bool operator==(const ProviderConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = ProviderConfig;
    return record<C>(
        "ProviderConfig", field("name", &C::name), field("apiKey", &C::api_key).with_default(),
        field("baseUrl", &C::base_url).with_default(), field("models", &C::models).with_default());
  }
};

// `ModelConfig { id: "m", ..., api_key: Some([REDACTED]), ... }`; base URLs lose their user
// information and query values.
std::string debug_string(const ModelConfig& model);
std::string debug_string(const ProviderConfig& provider);

}  // namespace ovrin::code
