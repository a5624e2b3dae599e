// Skills: named markdown guidance for the model, read from a text that starts with a YAML front
// matter block between "---" markers. The record is built once and then only read, so one
// shared handle may be used from any thread.
#pragma once

#include <compare>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/error.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

// How the agent treats a skill: instruction skills are listed for the model and restrict tools
// through their allowed-tools; tool skills are listed only; persona skills neither.
enum class SkillKind { Instruction, Persona, Tool };

// "instruction", "persona", "tool": the text written in the front matter.
std::string_view skill_kind_name(SkillKind kind);

// One allowed-tools entry, "tool(pattern)".
struct AllowedToolEntry {
  std::string tool;
  std::string pattern;
  auto operator<=>(const AllowedToolEntry&) const = default;
};

// One piece of an allowed-tools text read as an entry: the tool before the first "(", the
// pattern up to the last ")", both trimmed. Nothing when the parentheses are missing or reversed.
std::optional<AllowedToolEntry> parse_allowed_tool_entry(std::string_view piece);

struct Skill {
  std::string name{};
  std::string description{};
  std::optional<std::string> allowed_tools{};  // comma-separated entries
  bool disable_model_invocation = false;       // carried only
  SkillKind kind = SkillKind::Instruction;
  std::vector<std::string> tags{};
  std::optional<std::string> version{};
  std::string content{};  // the body, trimmed; line ends as written

  // The record of a skill text, or nothing when the text is not one. Never throws.
  static std::optional<Skill> parse(std::string_view text);
  // Reads and parses a skill file; an empty name becomes the file stem. A read failure is
  // returned as it is; a text that does not parse gives "Failed to parse skill file".
  static Result<Skill, GeneralError> from_file(const std::filesystem::path& path);
  // The same for bytes already read from `path`.
  static Result<Skill, GeneralError> from_bytes(const std::filesystem::path& path,
                                                std::string_view bytes);

  // The well-formed entries of `allowed_tools`; empty when it is absent.
  std::set<AllowedToolEntry> allowed_tool_set() const;
  // True when there are no entries, or an entry names the tool (ASCII case ignored) with the
  // pattern "*". Other patterns serve permission grants only.
  bool allows_tool(std::string_view tool_name) const;

  bool operator==(const Skill&) const = default;
};

using SkillHandle = std::shared_ptr<const Skill>;

}  // namespace ovrin::code
