// The agent definitions a session can run as or start sub-agents as, by exact name: the five
// built-ins, then whatever agent directories add. One registry is shared (by handle) between a
// session and its task tools; lookups and insertions hold its lock only for the copy, so any
// thread may use it at any time. Reading a directory takes no lock and blocks on the file system.
// The built-ins are one immutable table for all registries; what a registry adds is its own.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/orchestrator/agent_definition.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

inline constexpr std::string_view kSubagentLogTarget = "ovrin_code_core::subagent";

// "explore", "general", "plan", "title", "summary", in that order.
std::vector<AgentDefinition> builtin_agent_definitions();

using AgentDefinitionMap = std::map<std::string, AgentDefinition, std::less<>>;

class AgentRegistry {
 public:
  // Holds the built-in definitions.
  AgentRegistry();
  AgentRegistry(const AgentRegistry&) = delete;
  AgentRegistry& operator=(const AgentRegistry&) = delete;

  // The built-ins, then the definitions of each directory in order, each registered in the
  // order loaded: a later one replaces an earlier one of the same name.
  static std::shared_ptr<AgentRegistry> with_dirs(const std::vector<std::filesystem::path>& dirs);

  // Stores the definition under its name, replacing one already there.
  void register_agent(AgentDefinition definition);
  // A copy of the definition registered under exactly `name`.
  std::optional<AgentDefinition> get(std::string_view name) const;

  // The definitions of the ".md", ".yaml" and ".yml" files directly inside `dir`, in listing
  // order; registers nothing. Never fails: an unreadable directory or file and a definition
  // that does not parse are logged and skipped.
  static std::vector<AgentDefinition> load_from_dir(const std::filesystem::path& dir);

  // One file's text. Errors are the texts logged for a skipped file.
  static Result<AgentDefinition, std::string> parse_markdown(std::string_view text);
  static Result<AgentDefinition, std::string> parse_yaml(std::string_view text);

 private:
  std::shared_ptr<const AgentDefinitionMap> builtins_;
  mutable std::shared_mutex mu_;
  AgentDefinitionMap agents_;  // registered ones, over the built-ins; guarded by mu_
};

using AgentRegistryHandle = std::shared_ptr<AgentRegistry>;

}  // namespace ovrin::code
