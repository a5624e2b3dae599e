// The skills compiled into the library: nine instruction skills of guidance for searching,
// parsing, reviewing, explaining and debugging code, the file and shell tools, delegation and
// finding further skills. Thread-safe: the texts are constants.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/skills/skill.hpp"

namespace ovrin::code::skills::builtin {

// The embedded skill texts, in list order; every line ends in CR LF.
const std::vector<std::string_view>& builtin_skill_texts();

// The built-in skills, parsed anew at every call. A text that does not parse is a defect of the
// build: the call throws std::logic_error
// "embedded builtin skill must be valid markdown with frontmatter".
std::vector<std::shared_ptr<const Skill>> builtin_skills();

}  // namespace ovrin::code::skills::builtin
