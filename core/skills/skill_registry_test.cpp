/*
 * Tests the skill registry with in-memory skills and temporary trees. Covered are isolation
 * between built-in registries, lookups, forks and their validator slots, the exact bytes of the
 * skills section, and directory loads with their order, overrides, skips, log lines and failures.
 * Skills are built directly with make_skill or as files through skill_text. logged captures the
 * registry's log events while a load runs, and string_field reads a field out of them.
 * RefusingValidator refuses one name, and HidingFilter hides the name "hidden".
 */
#include "core/skills/skill_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

using ovrin::fs::testing::TempTree;

// Builds a shared record with only name, kind and description set; the default kind is
// Instruction, the kind by_kind and the tool gate ask for.
SkillHandle make_skill(std::string name, SkillKind kind = SkillKind::Instruction,
                       std::string description = "d") {
  Skill s;
  s.name = std::move(name);
  s.kind = kind;
  s.description = std::move(description);
  return std::make_shared<const Skill>(std::move(s));
}

// Front matter with name and description, then a body: skill_text("x") gives "---\nname:
// x\ndescription: from file\n---\nbody".
std::string skill_text(std::string_view name, std::string_view description = "from file") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\nbody";
}

// The registry messages written while `fn` ran.
template <class F>
std::vector<log::Event> logged(F&& fn) {
  // The filter string names the registry's log target at trace level, so the debug skip lines are
  // captured along with the warnings.
  log::CaptureSink sink("ovrin_code_core::skills::registry=trace");
  fn();
  return sink.events();
}

std::string string_field(const log::Event& e, std::string_view name) {
  const log::FieldValue* v = e.field(name);
  // Gives "" when the field is missing or holds something other than a string.
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
}

class RefusingValidator final : public SkillValidator {
 public:
  explicit RefusingValidator(std::string refused) : refused_(std::move(refused)) {}
  Result<void, SkillValidationError> validate(const Skill& skill) const override {
    // Every other name passes; a refusal prints through to_string() as "ReservedName: taken".
    if (skill.name != refused_) return {};
    return unexpected(SkillValidationError{SkillValidationKind::ReservedName, "taken"});
  }

 private:
  std::string refused_;
};

class HidingFilter final : public SkillPromptFilter {
 public:
  bool excludes(std::string_view name) const override { return name == "hidden"; }
};

TEST(SkillRegistry, EachWithBuiltinsIsARegistryOfItsOwn) {
  SkillRegistryHandle first = SkillRegistry::with_builtins();
  // Replacing a built-in in one registry must not show in the next: the parsed built-ins are
  // shared, the maps are not.
  first->register_skill(make_skill("code-review", SkillKind::Persona, "replaced"));
  first->register_skill(make_skill("only-in-first"));
  SkillRegistryHandle second = SkillRegistry::with_builtins();
  // Nine, the built-in count, untouched by the first registry's extra skill.
  EXPECT_EQ(second->list().size(), 9u);
  EXPECT_FALSE(second->get("only-in-first"));
  ASSERT_TRUE(second->get("code-review"));
  EXPECT_EQ(second->get("code-review")->kind, SkillKind::Instruction);
  EXPECT_NE(second->get("code-review")->description, "replaced");
}

TEST(SkillRegistry, LookupsForkAndSlots) {
  SkillRegistryHandle base = SkillRegistry::with_builtins();
  EXPECT_EQ(base->list().size(), 9u);
  EXPECT_EQ(base->by_kind(SkillKind::Instruction).size(), 9u);
  EXPECT_TRUE(base->get("code-review"));
  // Lookup is case-sensitive.
  EXPECT_FALSE(base->get("Code-Review"));

  base->set_validator(std::make_shared<RefusingValidator>("bad"));
  // Forked after set_validator, so the fork starts with the refusing validator.
  SkillRegistryHandle fork = base->fork();
  fork->register_skill(make_skill("only-in-fork"));
  base->register_skill(make_skill("only-in-base", SkillKind::Persona));
  EXPECT_FALSE(base->get("only-in-fork"));
  EXPECT_FALSE(fork->get("only-in-base"));
  // Both registries hand out the same pointer, since fork copies handles, not records.
  EXPECT_EQ(fork->get("code-review"), base->get("code-review"));  // the same shared skill

  // The fork carries the validator; replacing it in the fork leaves the base's.
  auto refused = fork->register_checked(make_skill("bad"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "ReservedName: taken");
  EXPECT_FALSE(fork->get("bad"));
  fork->set_validator(nullptr);
  // Clearing the fork's validator lets "bad" in there, while the base still refuses it.
  EXPECT_TRUE(fork->register_checked(make_skill("bad")));
  EXPECT_FALSE(base->register_checked(make_skill("bad")));

  // Only "only-in-base" is a persona; all nine built-ins are Instruction, as checked above.
  EXPECT_EQ(base->by_kind(SkillKind::Persona).size(), 1u);
  EXPECT_TRUE(base->by_kind(SkillKind::Tool).empty());
}

TEST(SkillRegistry, SkillsSectionBytes) {
  // 117 bytes: indices 113 to 116 are "\r\n\n\n", so the 115th byte is the '\n' of the last CR LF
  // and the two bytes after it are the blank line.
  EXPECT_EQ(kSkillsSectionHeader.size(), 117u);
  EXPECT_EQ(kSkillsSectionHeader.substr(0, 115).back(), '\n');
  EXPECT_EQ(kSkillsSectionHeader.substr(113), "\r\n\n\n");

  SkillRegistryHandle r = SkillRegistry::create();
  EXPECT_EQ(r->system_prompt_section(), "");
  r->register_skill(make_skill("persona", SkillKind::Persona));
  // A registry holding only a persona lists nothing, so the section is empty, header and all.
  EXPECT_EQ(r->system_prompt_section(), "");

  r->register_skill(make_skill("zeta", SkillKind::Tool, "last"));
  r->register_skill(make_skill("Alpha", SkillKind::Instruction, "capital first"));
  r->register_skill(make_skill("hidden"));
  r->register_skill(make_skill("beta", SkillKind::Instruction, ""));
  // Byte order puts the capital "Alpha" first; an empty description still gets its line, and the
  // Tool kind is listed like Instruction.
  const std::string lines = "- **Alpha**: capital first\n- **beta**: \n- **hidden**: d\n"
                            "- **zeta**: last\n";
  EXPECT_EQ(r->system_prompt_section(), std::string(kSkillsSectionHeader) + lines);
  // The filter drops "hidden" by name from the section only; the skill stays registered.
  r->set_prompt_filter(std::make_shared<HidingFilter>());
  EXPECT_EQ(r->system_prompt_section(), std::string(kSkillsSectionHeader) +
                                            "- **Alpha**: capital first\n- **beta**: \n"
                                            "- **zeta**: last\n");

  const std::string builtins = SkillRegistry::with_builtins()->system_prompt_section();
  EXPECT_TRUE(builtins.starts_with(kSkillsSectionHeader));
  // The header holds 5 newlines, 2 in "\r\n\r\n" and 3 in the closing "\r\n\n\n", plus one line
  // for each of the 9 built-ins.
  EXPECT_EQ(std::count(builtins.begin(), builtins.end(), '\n'), 3 + 2 + 9);
}

TEST(SkillRegistry, LoadPathsThatAreNoTree) {
  TempTree t;
  t.file("plain.md", skill_text("x"));
  SkillRegistry r;
  auto events = logged([&] {
    // A missing directory succeeds with 0 and writes no log line.
    auto missing = r.load_from_dir(t / "missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, 0u);
  });
  EXPECT_TRUE(events.empty());

  auto file = r.load_from_dir(t / "plain.md");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "Path is not a directory: " + (t / "plain.md").string());
}

TEST(SkillRegistry, LoadTreeOrderOverridesAndSkips) {
  TempTree t;
  t.file("a/SKILL.md", skill_text("x", "from a"));
  // Component-wise, "a" comes before "a-b", so this later file's description wins and logs the
  // duplicate warning.
  t.file("a-b/SKILL.md", skill_text("x", "from a-b"));  // sorts after "a" component-wise
  t.file("deep/er/SKILL.md", skill_text("deep"));        // found twice, loaded once
  // No name in the front matter: the test expects the file stem, "SKILL", to become its name.
  t.file("noname/SKILL.md", "---\ndescription: stem\n---\n");
  t.file("notes.md", "no front matter here");
  t.file("UPPER.MD", skill_text("upper"));  // not tried
  t.file("code-review.md", skill_text("code-review", "mine"));
  // The byte 0xE9 alone is not valid UTF-8, so the parse fails.
  t.file("latin1.md", "---\nname: caf\xE9\n---\n");
  // The file exceeds the limit by the length of skill_text, so it is skipped before being read.
  t.file("huge.md", skill_text("huge") + std::string(kMaxSkillFileBytes, 'x'));
  t.file("loop/inner.md", skill_text("inner"));
  // Both links point at directories already entered, the root and "loop" itself, so the walk skips
  // them instead of looping.
  t.link("loop/back", "..");  // a cycle: the walk must end
  t.link("loop/self", ".");
  ASSERT_EQ(::mkfifo((t / "pipe.md").c_str(), 0644), 0);  // must not hang the load

  SkillRegistryHandle r = SkillRegistry::with_builtins();
  std::size_t count = 0;
  auto events = logged([&] {
    auto loaded = r->load_from_dir(t.root());
    ASSERT_TRUE(loaded) << loaded.error().long_form();
    count = *loaded;
  });
  // x twice, deep, SKILL, code-review, inner.
  EXPECT_EQ(count, 6u);
  // Both "x" files count, and the later one in path order replaces the earlier.
  EXPECT_EQ(r->get("x")->description, "from a-b");
  EXPECT_EQ(r->get("SKILL")->description, "stem");
  EXPECT_EQ(r->get("code-review")->description, "mine");
  EXPECT_FALSE(r->get("upper"));
  EXPECT_FALSE(r->get("huge"));
  EXPECT_TRUE(r->get("inner"));

  std::vector<std::string> warnings, debug;
  for (const log::Event& e : events) {
    if (e.level == log::Level::Warn) {
      EXPECT_EQ(e.message,
                "Duplicate skill name encountered during directory load — overriding previous "
                "definition");
      warnings.push_back(string_field(e, "skill") + " " + string_field(e, "path"));
    } else {
      debug.push_back(e.message);
    }
  }
  // Warnings come in path order: the duplicate "x" from a-b, then the file overriding the built-in
  // code-review.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "x " + (t / "a-b/SKILL.md").string(),
                          "code-review " + (t / "code-review.md").string()}));
  // Debug skips arrive in byte order of path: huge, latin1, notes, pipe. UPPER.MD is never tried,
  // and the SKILL.md without a name loads, so neither raises one.
  EXPECT_EQ(debug, (std::vector<std::string>{
                       "Skipped " + (t / "huge.md").string() + ": file larger than 4 MiB",
                       "Skipped " + (t / "latin1.md").string() +
                           ": stream did not contain valid UTF-8",
                       "Skipped " + (t / "notes.md").string() + ": Failed to parse skill file",
                       "Skipped " + (t / "pipe.md").string() + ": not a regular file: " +
                           (t / "pipe.md").string()}));
}

TEST(SkillRegistry, ValidatorRefusalKeepsTheEarlierSkill) {
  TempTree t;
  t.file("x.md", skill_text("x", "refused"));
  SkillRegistry r;
  r.register_skill(make_skill("x", SkillKind::Instruction, "earlier"));
  r.set_validator(std::make_shared<RefusingValidator>("x"));
  std::vector<log::Event> events;
  // Zero, because the only file was refused.
  events = logged([&] { EXPECT_EQ(*r.load_from_dir(t.root()), 0u); });
  // The duplicate warning precedes the refusal, since load_from_dir checks the name before
  // validating.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_TRUE(events[0].message.starts_with("Duplicate skill name"));
  EXPECT_EQ(events[1].message,
            "Skill validation failed for " + (t / "x.md").string() + ": ReservedName: taken");
  EXPECT_EQ(r.get("x")->description, "earlier");
}

TEST(SkillRegistry, UnreadableDirectoryFailsTheWholeLoad) {
  TempTree t;
  t.file("ok/SKILL.md", skill_text("ok"));
  t.file("shut/SKILL.md", skill_text("shut"));
  ::chmod((t / "shut").c_str(), 0300);  // entered by name, not listable
  // The callback's whole text is compared, so a partial load or a registered "ok" would show up in
  // it.
  const std::string out = ovrin::fs::testing::run_unprivileged([&] {
    SkillRegistry r;
    auto loaded = r.load_from_dir(t.root());
    if (loaded) return std::string("loaded ") + std::to_string(*loaded);
    std::string text = loaded.error().long_form();
    return text + (r.get("ok") ? " (ok registered)" : "");
  });
  // No " (ok registered)" suffix: "ok" sorts before "shut", but listing fails before any file is
  // registered.
  EXPECT_EQ(out, "Failed to read directory: " + (t / "shut").string() +
                     ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace ovrin::code
