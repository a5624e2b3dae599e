// The skill registry as the agent loop and the queued tool command use it: the instruction
// skills whose allowed-tools lists restrict which tools the model may call. The skills part of
// the core implements the registry; the loop only needs this much.
// Implementations are shared and thread-safe (the registry has its own lock).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/skills/skill.hpp"

namespace ovrin::code {

class SkillRegistry {
 public:
  virtual ~SkillRegistry() = default;
  virtual std::vector<SkillHandle> by_kind(SkillKind kind) const = 0;
};

using SkillRegistryHandle = std::shared_ptr<SkillRegistry>;

// The restriction of the active instruction skills: true when none of them has an allowed-tools
// list, else whether at least one of them allows the tool.
bool instruction_skills_allow(const SkillRegistry& registry, std::string_view tool_name);

}  // namespace ovrin::code
