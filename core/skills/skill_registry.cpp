#include "core/skills/skill_registry.hpp"

#include <algorithm>

namespace ovrin::code {

bool instruction_skills_allow(const SkillRegistry& registry, std::string_view tool_name) {
  std::vector<SkillHandle> skills = registry.by_kind(SkillKind::Instruction);
  const auto restricts = [](const SkillHandle& s) { return s && s->allowed_tools.has_value(); };
  if (std::none_of(skills.begin(), skills.end(), restricts)) return true;
  return std::any_of(skills.begin(), skills.end(), [tool_name](const SkillHandle& s) {
    return s && s->allows_tool(tool_name);
  });
}

}  // namespace ovrin::code
