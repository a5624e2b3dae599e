// The two readers of a skill's front matter (the YAML text between the markers, trimmed). Most
// skill files hold only top-level "key: value" lines with plain or simply quoted values and
// block lists of them; the simple reader takes those without building a YAML document and
// answers "not simple" for anything else, which the YAML reader then takes. For every text the
// simple reader accepts, both give the same answer.
#pragma once

#include <optional>
#include <string_view>

#include "core/skills/skill.hpp"

namespace ovrin::code::skill_front_matter {

// The record's fields (content left empty), or nothing when the text is not a skill's front
// matter.
using Read = std::optional<Skill>;

// Nothing when the text is outside the simple subset.
std::optional<Read> read_simple(std::string_view front);
// Any YAML text. Never throws.
Read read_yaml(std::string_view front);

// The simple reader when it can, else the YAML reader.
inline Read read(std::string_view front) {
  if (std::optional<Read> quick = read_simple(front)) return std::move(*quick);
  return read_yaml(front);
}

}  // namespace ovrin::code::skill_front_matter
