// A session's security settings as saved in its session file: the master switch, the
// classification rules, the redaction strategy, the network whitelist, the dangerous commands
// and the feature switches. Every key is required when read. Plain values; thread-safe as
// values.
#pragma once

#include <string>
#include <vector>

#include "core/records/settings.hpp"
#include "platform/json/schema.hpp"

namespace ovrin::code {

// Ascending sensitivity.
enum class SensitivityLevel { Public, Normal, Sensitive, HighlySensitive, Critical };
constexpr auto json_enum(SensitivityLevel) {
  return ovrin::json::choice<SensitivityLevel>("Public", "Normal", "Sensitive", "HighlySensitive",
                                               "Critical");
}

enum class RedactionStrategy { Mask, Remove, Hash };
constexpr auto json_enum(RedactionStrategy) {
  return ovrin::json::choice<RedactionStrategy>("Mask", "Remove", "Hash");
}

// A named pattern (a regular expression) that marks matching content with a level.
struct ClassificationRule {
  std::string name;
  std::string pattern;
  SensitivityLevel level = SensitivityLevel::Normal;
  std::string description;

  bool operator==(const ClassificationRule&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = ClassificationRule;
    return record<C>("ClassificationRule", field("name", &C::name),
                     field("pattern", &C::pattern), field("level", &C::level),
                     field("description", &C::description));
  }
};

struct SecurityConfig {
  bool enabled = true;
  std::vector<ClassificationRule> classification_rules;  // in order
  RedactionStrategy redaction_strategy = RedactionStrategy::Mask;
  std::vector<std::string> network_whitelist;
  std::vector<std::string> dangerous_commands;
  FeatureToggles features;

  bool operator==(const SecurityConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = SecurityConfig;
    return record<C>("SecurityConfig", field("enabled", &C::enabled),
                     field("classification_rules", &C::classification_rules),
                     field("redaction_strategy", &C::redaction_strategy),
                     field("network_whitelist", &C::network_whitelist),
                     field("dangerous_commands", &C::dangerous_commands),
                     field("features", &C::features));
  }
};

}  // namespace ovrin::code
