/*
 * Builds Skill records from text: the front matter block is split off and read into fields by
 * skill_front_matter::read, and the body becomes the content. from_file reads the bytes, then
 * from_bytes checks that they are UTF-8 and fills an empty name from the file stem. An
 * allowed-tools text is walked piece by piece by any_entry without building anything.
 * allowed_tool_set collects every well-formed entry, while allows_tool stops at the first "*"
 * entry for the tool.
 */
#include "core/skills/skill.hpp"

#include <utility>

#include "core/skills/skill_front_matter.hpp"
#include "platform/text/front_matter.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

// Only A to Z are folded; every other byte, including UTF-8 sequences, must match exactly, so
// "Bash" equals "bash".
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view skill_kind_name(SkillKind kind) {
  switch (kind) {
    case SkillKind::Instruction: return "instruction";
    case SkillKind::Persona: return "persona";
    case SkillKind::Tool: return "tool";
  }
  // Reached only for a value outside the three enumerators; it falls back to the default kind's
  // text.
  return "instruction";
}

namespace {

// An entry's tool and pattern as views of the piece.
std::optional<std::pair<std::string_view, std::string_view>> entry_parts(std::string_view piece) {
  piece = text::trim(piece);
  const std::size_t open = piece.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // The last ")" is used, so in "Bash(f(x))" the pattern is "f(x)".
  const std::size_t close = piece.rfind(')');
  if (close == std::string_view::npos || close <= open) return std::nullopt;
  return std::pair{text::trim(piece.substr(0, open)),
                   text::trim(piece.substr(open + 1, close - open - 1))};
}

// Calls `each(tool, pattern)` for the entries of an allowed-tools text until it returns true.
template <class F>
bool any_entry(std::string_view rest, F each) {
  while (true) {
    // Every comma splits, even inside parentheses, so "Bash(a,b)" gives "Bash(a" and "b)", which
    // are both malformed and skipped.
    const std::size_t comma = rest.find(',');
    auto parts = entry_parts(rest.substr(0, comma));
    if (parts && each(parts->first, parts->second)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<AllowedToolEntry> parse_allowed_tool_entry(std::string_view piece) {
  auto parts = entry_parts(piece);
  if (!parts) return std::nullopt;
  return AllowedToolEntry{std::string(parts->first), std::string(parts->second)};
}

std::optional<Skill> Skill::parse(std::string_view text) {
  const std::optional<text::FrontMatterSplit> split = text::split_front_matter(text);
  if (!split) return std::nullopt;
  std::optional<Skill> skill = skill_front_matter::read(split->front);
  if (skill) skill->content = std::string(split->body);
  return skill;
}

Result<Skill, GeneralError> Skill::from_file(const std::filesystem::path& path) {
  auto bytes = fs::read_whole_file(path);
  if (!bytes) return unexpected(GeneralError::from_io(std::move(bytes).error()));
  return from_bytes(path, *bytes);
}

Result<Skill, GeneralError> Skill::from_bytes(const std::filesystem::path& path,
                                              std::string_view bytes) {
  if (!text::is_valid_utf8(bytes))
    return unexpected(GeneralError("stream did not contain valid UTF-8"));
  std::optional<Skill> skill = parse(bytes);
  if (!skill) return unexpected(GeneralError("Failed to parse skill file"));
  // A path of "skills/review.md" names the skill "review". The decode is lossy because a native
  // path need not be UTF-8.
  if (skill->name.empty()) skill->name = text::decode_utf8_lossy(path.stem().native());
  return std::move(*skill);
}

std::set<AllowedToolEntry> Skill::allowed_tool_set() const {
  std::set<AllowedToolEntry> out;
  if (!allowed_tools) return out;
  any_entry(*allowed_tools, [&out](std::string_view tool, std::string_view pattern) {
    out.insert(AllowedToolEntry{std::string(tool), std::string(pattern)});
    // Returning false keeps the walk going to the last entry.
    return false;
  });
  return out;
}

// Asked for every tool call: read from the text, with nothing built.
bool Skill::allows_tool(std::string_view tool_name) const {
  if (!allowed_tools) return true;
  bool any = false;
  auto names_it = [&](std::string_view tool, std::string_view pattern) {
    // Only well-formed entries reach here, so "Bash, Read" has no entries and allows every tool.
    any = true;
    // "Bash(git:*)" does not allow Bash here, but "Bash(*)" does.
    return pattern == "*" && ascii_iequal(tool, tool_name);
  };
  const bool named = any_entry(*allowed_tools, names_it);
  return named || !any;  // no entries: every tool
}

}  // namespace ovrin::code
