// The skills known to an agent or a session, keyed by exact name: filled from the built-in
// skills, skill directories and single registrations; looked up by name and kind (the loop's
// tool gate asks for the instruction skills before every call); and the "# Available Skills"
// section of the system prompt. The skill map, the validator and the prompt filter each sit
// behind a lock of their own, so a registry is shared between threads; a fork shares the skills
// but not the map.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/error.hpp"
#include "core/skills/skill.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

inline constexpr std::string_view kSkillRegistryLogTarget = "ovrin_code_core::skills::registry";

// The header of the skills section: 115 characters (CR LF inside), then "\n\n".
inline constexpr std::string_view kSkillsSectionHeader =
    "# Available Skills\r\n\r\nThe following skills are available. Their full instructions will "
    "be provided when relevant.\r\n\n\n";

// Skill files larger than this are skipped by directory loads.
inline constexpr std::uintmax_t kMaxSkillFileBytes = 4u << 20;

enum class SkillValidationKind { InvalidName, ContentTooLarge, DangerousTools, ReservedName, PromptInjection };

std::string_view skill_validation_kind_name(SkillValidationKind kind);

struct SkillValidationError {
  SkillValidationKind kind = SkillValidationKind::InvalidName;
  std::string message;

  // "{kind}: {message}".
  std::string to_string() const;
  bool operator==(const SkillValidationError&) const = default;
};

// An embedding program's check on skills entering through register_checked.
class SkillValidator {
 public:
  virtual ~SkillValidator() = default;
  virtual Result<void, SkillValidationError> validate(const Skill& skill) const = 0;
};

// Leaves skills out of the skills section (true: leave it out).
class SkillPromptFilter {
 public:
  virtual ~SkillPromptFilter() = default;
  virtual bool excludes(std::string_view skill_name) const = 0;
};

using SkillValidatorHandle = std::shared_ptr<const SkillValidator>;
using SkillPromptFilterHandle = std::shared_ptr<const SkillPromptFilter>;

class SkillRegistry;
using SkillRegistryHandle = std::shared_ptr<SkillRegistry>;

class SkillRegistry {
 public:
  // Empty: no skills, no validator, no prompt filter.
  SkillRegistry();
  virtual ~SkillRegistry() = default;
  SkillRegistry(const SkillRegistry&) = delete;
  SkillRegistry& operator=(const SkillRegistry&) = delete;

  static SkillRegistryHandle create();
  // The nine built-in skills, in their order.
  static SkillRegistryHandle with_builtins();

  // Stores the skill under its name, replacing one of that name. A null handle is ignored.
  void register_skill(SkillHandle skill);
  // Through the validator first when one is installed; refused skills are not stored.
  Result<void, SkillValidationError> register_checked(SkillHandle skill);

  SkillHandle get(std::string_view name) const;
  // In byte order of name.
  std::vector<SkillHandle> list() const;
  virtual std::vector<SkillHandle> by_kind(SkillKind kind) const;

  // A new map with the same skills, new slots holding the same validator and prompt filter.
  SkillRegistryHandle fork() const;

  void set_validator(SkillValidatorHandle validator);
  void set_prompt_filter(SkillPromptFilterHandle filter);

  // Registers every skill file under `dir` (checked, in path order); gives how many were
  // registered. A path that does not exist gives 0; one that is no directory fails with "Path
  // is not a directory: {}"; a failure to list the tree fails before anything is registered.
  // Unreadable, oversized or unparsable files are skipped (debug), refused ones warned about.
  // Blocks on the file system: run it on the blocking pool from async code.
  // `dropped`, when given, gets "{path}: {why}" for each file meant as a skill that was left
  // out: a SKILL.md, or any file with front matter (other markdown is taken for notes).
  Result<std::size_t, GeneralError> load_from_dir(const std::filesystem::path& dir,
                                                  std::vector<std::string>* dropped = nullptr);

  // "" when no listed skill (not persona, not filtered out); else the header and one
  // "- **{name}**: {description}\n" per skill in byte order of name.
  std::string system_prompt_section() const;

 private:
  struct Skills {
    mutable std::shared_mutex mu;
    std::map<std::string, SkillHandle, std::less<>> by_name;
  };
  struct ValidatorSlot {
    mutable std::shared_mutex mu;
    SkillValidatorHandle validator;
  };
  struct FilterSlot {
    mutable std::shared_mutex mu;
    SkillPromptFilterHandle filter;
  };
  std::shared_ptr<Skills> skills_;
  std::shared_ptr<ValidatorSlot> validator_;
  std::shared_ptr<FilterSlot> filter_;
};

// Appends to `out` every skill file candidate under `dir`, at any depth, links followed and
// each directory entered once: a directory's "SKILL.md" when it is a regular file, and every
// file whose extension is exactly "md". Sorted component-wise by bytes, consecutive duplicates
// removed. Errors: "Failed to read directory: {}" (the I/O error as cause), or an unreadable
// entry's I/O error.
Result<void, GeneralError> find_skill_files(const std::filesystem::path& dir,
                                            std::vector<std::filesystem::path>& out);

// The restriction of the active instruction skills: true when none of them has an allowed-tools
// list, else whether at least one of them allows the tool.
bool instruction_skills_allow(const SkillRegistry& registry, std::string_view tool_name);

}  // namespace ovrin::code
