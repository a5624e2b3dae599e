/*
 * Parses each handed-in text with Skill::parse and returns shared records for those that parse, in
 * input order.
 */
#include "core/skills/skill_plugin.hpp"

#include <memory>

namespace ovrin::code {

std::vector<SkillHandle> SkillTextPlugin::skills() const {
  std::vector<SkillHandle> out;
  for (const std::string& text : texts_) {
    if (auto skill = Skill::parse(text)) out.push_back(std::make_shared<const Skill>(std::move(*skill)));
  }
  return out;
}

}  // namespace ovrin::code
