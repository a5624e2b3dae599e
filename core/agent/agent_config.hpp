// The agent loop's configuration: the tools offered to the model, the prompt slots, the turn
// loop's limits and switches, and handles to the optional services that guard or enrich a run.
// A plain value: a copy copies texts and shares the tool definitions and the services;
// thread-safe as a value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/agent/agent_memory.hpp"
#include "core/agent/confirmation_manager.hpp"
#include "core/agent/context_query.hpp"
#include "core/skills/skill_registry.hpp"
#include "core/agent/system_prompt.hpp"
#include "core/agent/tool_selector.hpp"
#include "core/hooks/hook_event.hpp"
#include "core/permissions/permission.hpp"
#include "core/records/tool_definitions.hpp"
#include "core/records/wire_common.hpp"
#include "core/security/security_provider.hpp"

namespace ovrin::code {

struct AgentConfig {
  // Time limit of a tool call run directly, without the lane queue.
  std::optional<uint64_t> tool_timeout_ms;
  // Shared, not copied, by copies of the configuration.
  ToolDefinitions tools;
  // Empty: no context resolution.
  std::vector<ContextProviderHandle> context_providers;
  SystemPromptSlots prompt_slots;
  // When present, each turn offers only the tools matching the last user request.
  std::optional<ToolSelector> tool_selector;
  uint64_t max_tool_rounds = 50;
  // A cancel ends a running tool call too (its process group goes with it). Sub-agent runs set
  // it, so a cancelled parent stops their work; a session's own runs let a tool finish.
  bool cancel_ends_tool_calls = false;
  SecurityProviderHandle security_provider;
  PermissionCheckerHandle permission_checker;
  // Without one, an "ask" decision refuses the call.
  ConfirmationManagerHandle confirmation_manager;
  HookExecutorHandle hook_executor;
  SkillRegistryHandle skill_registry;
  uint64_t max_context_tokens = 200'000;
  LoopMemoryHandle memory;
  // Malformed tool-argument replies in a row before the run gives up.
  uint32_t max_parse_retries = 2;
  // Model attempts per turn (at least 1 is made) before the run stops.
  uint32_t circuit_breaker_threshold = 3;
  // Share of max_context_tokens at which the context is compacted.
  float auto_compact_threshold = 0.8f;
  uint32_t max_continuation_turns = 3;
  bool planning = false;
  bool goal_tracking = false;
  bool auto_compact = false;
  bool continuation_enabled = true;

  bool operator==(const AgentConfig&) const = default;
};

}  // namespace ovrin::code
