// The settings of one session as saved under "config" in its session file: name, workspace,
// system prompt, context limit and compaction, storage kind, the optional queue,
// confirmation, permission and security settings, the parent session and the planning
// switches. Plain value with its JSON description; thread-safe as a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/security_config.hpp"
#include "core/config/storage_backend.hpp"
#include "core/records/codec_extras.hpp"
#include "core/records/settings.hpp"
#include "platform/json/schema.hpp"

namespace ovrin::code {

inline constexpr float kDefaultAutoCompactThreshold = 0.8F;
static_assert(NullAsDefault<float, 8, 10>::kDefault == kDefaultAutoCompactThreshold);

// Snake_case keys, no aliases. "system_prompt" is always written (null when absent); the five
// other optional values are left out when absent.
struct SessionConfig {
  std::string name;
  std::string workspace;
  std::optional<std::string> system_prompt;
  uint32_t max_context_length = 200000;
  bool auto_compact = false;
  // A fraction of the limit; stored null (not finite) reads back as the default.
  NullAsDefault<float, 8, 10> auto_compact_threshold;
  StorageBackend storage_type = StorageBackend::File;
  std::optional<SessionQueueConfig> queue_config;
  std::optional<ConfirmationPolicy> confirmation_policy;
  std::optional<PermissionPolicy> permission_policy;
  std::optional<std::string> parent_id;
  std::optional<SecurityConfig> security_config;
  bool planning_enabled = false;
  bool goal_tracking = false;

  bool operator==(const SessionConfig&) const = default;

  // In the array form the five optional values need an element each (null for absent); the
  // defaulted ones may be left off at the end.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = SessionConfig;
    return record<C>(
        "SessionConfig", field("name", &C::name), field("workspace", &C::workspace),
        field("system_prompt", &C::system_prompt),
        field("max_context_length", &C::max_context_length),
        field("auto_compact", &C::auto_compact),
        field("auto_compact_threshold", &C::auto_compact_threshold).with_default(),
        field("storage_type", &C::storage_type).with_default(),
        field("queue_config", &C::queue_config).skip_if_absent(),
        field("confirmation_policy", &C::confirmation_policy).skip_if_absent(),
        field("permission_policy", &C::permission_policy).skip_if_absent(),
        field("parent_id", &C::parent_id).skip_if_absent(),
        field("security_config", &C::security_config).skip_if_absent(),
        field("planning_enabled", &C::planning_enabled).with_default(),
        field("goal_tracking", &C::goal_tracking).with_default());
  }
};

}  // namespace ovrin::code
