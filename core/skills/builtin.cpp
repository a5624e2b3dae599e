/*
 * Turns each embedded skill text, in list order, into a shared immutable Skill record.
 */
#include "core/skills/builtin.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

namespace ovrin::code::skills::builtin {

std::vector<std::shared_ptr<const Skill>> builtin_skills() {
  std::vector<std::shared_ptr<const Skill>> out;
  const std::vector<std::string_view>& texts = builtin_skill_texts();
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    std::optional<Skill> skill = Skill::parse(text);
    // One bad text stops the whole call, and the records already built are released along with
    // out.
    if (!skill) {
      throw std::logic_error("embedded builtin skill must be valid markdown with frontmatter");
    }
    out.push_back(std::make_shared<const Skill>(std::move(*skill)));
  }
  return out;
}

}  // namespace ovrin::code::skills::builtin
