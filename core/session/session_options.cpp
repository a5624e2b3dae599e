/*
 * Builders that each set one field of SessionOptions and return the same object, so calls chain on
 * an lvalue; the rvalue forms in the header forward to these. Most builders only store their
 * argument, but with_skill_dirs loads skills at once. with_session_store and
 * with_file_session_store interact through file_session_store_dir. derive_session_config merges an
 * agent's base AgentConfig with the options and moves in the parts prepared by set-up.
 */
#include "core/session/session_options.hpp"

#include "core/session/skill_setup.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "core/config/session_settings.hpp"
#include "core/session/skill_setup.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {

SessionOptions& SessionOptions::with_model(std::string m) & {
  model = std::move(m);
  return *this;
}

SessionOptions& SessionOptions::with_skill_registry(SkillRegistryHandle registry) & {
  skill_registry = std::move(registry);
  return *this;
}

SessionOptions& SessionOptions::with_builtin_skills() & {
  skill_registry = SkillRegistry::with_builtins();
  return *this;
}

SessionOptions& SessionOptions::with_skill_dirs(const std::filesystem::path& dir) & {
  // The skills go into whichever registry is held at this moment, so a later with_skill_registry
  // or with_builtin_skills replaces that registry and drops them with it.
  if (!skill_registry) skill_registry = SkillRegistry::create();
  // Each returned line is appended, so calls for several directories accumulate their warnings in
  // call order.
  for (std::string& line : load_skill_dir_now(
           *skill_registry, dir, "Failed to load skills from directory — continuing without them"))
    skill_warnings.push_back(std::move(line));
  return *this;
}

SessionOptions& SessionOptions::with_plugin(PluginHandle plugin) & {
  plugins.push_back(std::move(plugin));
  return *this;
}

SessionOptions& SessionOptions::with_default_security() & {
  security_provider = std::make_shared<DefaultSecurityProvider>();
  return *this;
}

SessionOptions& SessionOptions::with_permissive() & {
  permission_checker = make_permission_checker(PermissionPolicy::permissive());
  return *this;
}

SessionOptions& SessionOptions::with_permission_checker(PermissionCheckerHandle checker) & {
  permission_checker = std::move(checker);
  return *this;
}

SessionOptions& SessionOptions::with_queue_config(SessionQueueConfig config) & {
  queue_config = std::move(config);
  return *this;
}

SessionOptions& SessionOptions::with_session_store(SessionStoreHandle store) & {
  session_store = std::move(store);
  // Clearing the recorded directory keeps set-up from opening a file store that would replace this
  // explicit one.
  file_session_store_dir.reset();
  return *this;
}

SessionOptions& SessionOptions::with_file_session_store(std::filesystem::path dir) & {
  file_session_store_dir = std::move(dir);
  return *this;
}

SessionOptions& SessionOptions::with_hook_executor(HookExecutorHandle executor) & {
  hook_executor = std::move(executor);
  return *this;
}

SessionOptions& SessionOptions::with_prompt_slots(SystemPromptSlots slots) & {
  prompt_slots = std::move(slots);
  return *this;
}

SessionOptions& SessionOptions::with_auto_compact_threshold(float threshold) & {
  // For example 1.5 becomes 1.0, -0.2 becomes 0.0 and 0.6 is kept.
  auto_compact_threshold = std::isnan(threshold) ? threshold : std::clamp(threshold, 0.0f, 1.0f);
  return *this;
}

AgentConfig derive_session_config(AgentConfig base, const SessionOptions& options,
                                  SessionLoopParts parts) {
  AgentConfig c = std::move(base);
  if (options.tool_timeout_ms) c.tool_timeout_ms = options.tool_timeout_ms;
  c.tools = std::move(parts.tools);
  c.context_providers = options.context_providers;
  c.prompt_slots = std::move(parts.prompt_slots);
  if (options.max_tool_rounds) c.max_tool_rounds = *options.max_tool_rounds;
  // Only a true value is carried over, so false never turns off a base that has it on. This
  // differs from continuation_enabled below, where an explicit false does.
  if (options.cancel_ends_tool_calls) c.cancel_ends_tool_calls = true;
  c.security_provider = options.security_provider;
  c.permission_checker = options.permission_checker;
  c.confirmation_manager = options.confirmation_manager;
  c.skill_registry = std::move(parts.skill_registry);
  c.memory = std::move(parts.memory);
  if (options.max_parse_retries) c.max_parse_retries = *options.max_parse_retries;
  if (options.circuit_breaker_threshold)
    c.circuit_breaker_threshold = *options.circuit_breaker_threshold;
  // An absent threshold resets to kDefaultAutoCompactThreshold rather than keeping the base's
  // value, and a NaN set through the builder passes through as it is.
  c.auto_compact_threshold = options.auto_compact_threshold.value_or(kDefaultAutoCompactThreshold);
  if (options.max_continuation_turns) c.max_continuation_turns = *options.max_continuation_turns;
  c.planning = options.planning;
  c.goal_tracking = options.goal_tracking;
  c.auto_compact = options.auto_compact;
  if (options.continuation_enabled) c.continuation_enabled = *options.continuation_enabled;
  return c;
}

}  // namespace ovrin::code
