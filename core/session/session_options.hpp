// A caller's choices for one session - model override, stores, queue, skills, plugins, guards,
// prompt slots and loop limits - with its builders, and the rule by which a session's loop
// configuration is derived from the agent's base one and these options. A plain value: copies
// share the handles it holds; thread-safe as a value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/agent_config.hpp"
#include "core/agent/agent_memory.hpp"
#include "memory/memory_store.hpp"
#include "core/agent/context_query.hpp"
#include "core/skills/skill_registry.hpp"
#include "core/agent/system_prompt.hpp"
#include "core/default_parser/default_parser.hpp"
#include "core/hooks/hook_event.hpp"
#include "core/permissions/permission.hpp"
#include "vesk/client.hpp"
#include "core/records/settings.hpp"
#include "core/records/wire_common.hpp"
#include "core/security/security_provider.hpp"
#include "core/mcp/mcp_manager.hpp"
#include "core/skills/plugin.hpp"
#include "core/store/session_store.hpp"
#include "core/tools/tool.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

inline constexpr std::string_view kAgentApiLogTarget = "ovrin_code_core::agent_api";

// Every field absent, empty or false by default: the agent's configuration decides. For the
// model, the prompt slots and the loop limits an absent option keeps the agent's value; the
// guards, the context providers, the three switches and the compaction threshold come from
// here alone.
struct SessionOptions {
  std::optional<std::string> model;  // "provider/model"
  // Applied to the client only together with `model`.
  std::optional<float> temperature;
  std::optional<uint64_t> thinking_budget;
  std::optional<std::string> session_id;
  bool auto_save = false;
  std::optional<SystemPromptSlots> prompt_slots;  // replaces the agent's slots
  std::optional<uint64_t> max_tool_rounds;
  // A cancel ends a running tool call as well; the sessions of sub-agents and team members.
  bool cancel_ends_tool_calls = false;
  std::optional<uint64_t> tool_timeout_ms;
  std::optional<uint32_t> max_parse_retries;
  std::optional<uint32_t> circuit_breaker_threshold;
  std::optional<uint32_t> max_continuation_turns;
  std::optional<bool> continuation_enabled;
  bool auto_compact = false;
  std::optional<float> auto_compact_threshold;  // absent: 0.8
  bool planning = false;
  bool goal_tracking = false;
  std::vector<ContextProviderHandle> context_providers;
  SecurityProviderHandle security_provider;
  PermissionCheckerHandle permission_checker;
  ConfirmationManagerHandle confirmation_manager;
  HookExecutorHandle hook_executor;
  // A harness to supervise the session in place of hook_executor. Set-up connects it; one that
  // cannot be reached is a line of init_warning and the session goes on without it.
  std::optional<vesk::VeskTransportConfig> vesk_transport;
  SkillRegistryHandle skill_registry;  // its skills join the session's registry
  // Lines of init_warning for what with_skill_dirs could not load.
  std::vector<std::string> skill_warnings;
  std::vector<std::filesystem::path> skill_dirs;
  std::vector<PluginHandle> plugins;  // loaded in order
  std::vector<std::filesystem::path> agent_dirs;  // after the configuration's agentDirs
  // Session-level MCP servers: the session owns this manager and disconnects it when it ends.
  McpManagerHandle mcp_manager;
  std::optional<SessionQueueConfig> queue_config;  // absent: no lane queue
  memory::MemoryStoreHandle memory_store;  // else a file memory store in file_memory_dir
  std::optional<std::filesystem::path> file_memory_dir;
  SessionStoreHandle session_store;  // required by resume
  // A file session store to open (creating the directory) when the session is set up. Opened,
  // it replaces session_store; failing, it is logged ("Failed to create file session store:
  // {}") and session_store stays.
  std::optional<std::filesystem::path> file_session_store_dir;
  std::shared_ptr<DocumentParserRegistry> document_parser_registry;
  // Handed to the default parser when set-up builds the registry (no registry above).
  OcrProviderHandle ocr_provider;
  std::shared_ptr<SandboxHandle> sandbox_handle;  // bash runs through it
  // The host's sandbox settings. Set without a handle, session creation fails rather than run
  // bash on the host.
  std::optional<json::Value> sandbox_config;

  SessionOptions& with_model(std::string model) &;
  SessionOptions& with_skill_registry(SkillRegistryHandle registry) &;
  // A new registry of the built-in skills, in place of any registry held; so it goes before
  // with_skill_dirs.
  SessionOptions& with_builtin_skills() &;
  // Loads the skills under `dir` into the skill registry now, making an empty one first when
  // there is none; a directory that fails to load is logged ("Failed to load skills from
  // directory — continuing without them") and the registry keeps what it held. Leaves the
  // `skill_dirs` list, which set-up loads, alone.
  SessionOptions& with_skill_dirs(const std::filesystem::path& dir) &;
  SessionOptions& with_plugin(PluginHandle plugin) &;
  // A new DefaultSecurityProvider.
  SessionOptions& with_default_security() &;
  // A policy that allows every call: enabled, no rules, default decision allow.
  SessionOptions& with_permissive() &;
  SessionOptions& with_permission_checker(PermissionCheckerHandle checker) &;
  SessionOptions& with_queue_config(SessionQueueConfig config) &;
  // The store, in place of a file store recorded before.
  SessionOptions& with_session_store(SessionStoreHandle store) &;
  // Records `dir` as file_session_store_dir; nothing is opened or created until set-up.
  SessionOptions& with_file_session_store(std::filesystem::path dir) &;
  SessionOptions& with_hook_executor(HookExecutorHandle executor) &;
  SessionOptions& with_prompt_slots(SystemPromptSlots slots) &;
  // Clamped to 0.0 ..= 1.0; a NaN is kept as it is.
  SessionOptions& with_auto_compact_threshold(float threshold) &;

  SessionOptions&& with_model(std::string v) && { return std::move(with_model(std::move(v))); }
  SessionOptions&& with_skill_registry(SkillRegistryHandle v) && {
    return std::move(with_skill_registry(std::move(v)));
  }
  SessionOptions&& with_builtin_skills() && { return std::move(with_builtin_skills()); }
  SessionOptions&& with_skill_dirs(const std::filesystem::path& dir) && {
    return std::move(with_skill_dirs(dir));
  }
  SessionOptions&& with_plugin(PluginHandle v) && { return std::move(with_plugin(std::move(v))); }
  SessionOptions&& with_default_security() && { return std::move(with_default_security()); }
  SessionOptions&& with_permissive() && { return std::move(with_permissive()); }
  SessionOptions&& with_permission_checker(PermissionCheckerHandle v) && {
    return std::move(with_permission_checker(std::move(v)));
  }
  SessionOptions&& with_queue_config(SessionQueueConfig v) && {
    return std::move(with_queue_config(std::move(v)));
  }
  SessionOptions&& with_session_store(SessionStoreHandle v) && {
    return std::move(with_session_store(std::move(v)));
  }
  SessionOptions&& with_file_session_store(std::filesystem::path v) && {
    return std::move(with_file_session_store(std::move(v)));
  }
  SessionOptions&& with_hook_executor(HookExecutorHandle v) && {
    return std::move(with_hook_executor(std::move(v)));
  }
  SessionOptions&& with_prompt_slots(SystemPromptSlots v) && {
    return std::move(with_prompt_slots(std::move(v)));
  }
  SessionOptions&& with_auto_compact_threshold(float v) && {
    return std::move(with_auto_compact_threshold(v));
  }
};

// What session set-up has prepared by the time the loop configuration is derived.
struct SessionLoopParts {
  ToolDefinitions tools;  // the registry's definitions so far
  SystemPromptSlots prompt_slots;     // with the project instructions and skills in `extra`
  SkillRegistryHandle skill_registry;
  LoopMemoryHandle memory;
};

// The session's loop configuration: the base record with the options' values where set, the
// guards, context providers, switches and compaction threshold from the options alone, and
// the parts prepared by set-up.
AgentConfig derive_session_config(AgentConfig base, const SessionOptions& options,
                                  SessionLoopParts parts);

}  // namespace ovrin::code
