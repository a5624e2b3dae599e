// A named kind of agent that a session or a sub-agent can run as: its description, permission
// policy, optional model, prompt and step limit. A plain value; thread-safe as a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/settings.hpp"

namespace ovrin::code {

enum class AgentMode { Primary, Subagent };

// The definition's own model choice: a model name and, optionally, its provider.
struct AgentModelConfig {
  std::string model;
  std::optional<std::string> provider;

  bool operator==(const AgentModelConfig&) const = default;
};

struct AgentDefinition {
  std::string name;
  std::string description;
  AgentMode mode = AgentMode::Subagent;
  bool native = false;
  bool hidden = false;
  PermissionPolicy permissions;
  std::optional<AgentModelConfig> model;
  std::optional<std::string> prompt;
  std::optional<uint64_t> max_steps;
  bool can_spawn_subagents = false;

  AgentDefinition(std::string name_, std::string description_)
      : name(std::move(name_)), description(std::move(description_)) {}

  bool operator==(const AgentDefinition&) const = default;
};

}  // namespace ovrin::code
