/*
 * Tests the agent registry against its built-in table, the two definition formats with their exact
 * failure texts, directory loading with the files it skips or reports, and the order in which
 * directories override built-ins and each other. Each filesystem test works in its own temporary
 * directory, which is removed when the test ends. Warnings are read from a capture sink, kept only
 * for the sub-agent log target and sorted, so the order in which the file system lists entries
 * cannot change a result.
 */
#include "core/orchestrator/agent_registry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

// A unique directory under the system temp directory for one test, removed with everything in it
// when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing six X characters in place, so it needs a writable buffer;
    // std::string::data() gives one. Any failure aborts, because no test here can run without the
    // directory.
    std::string tmpl = (fs::temp_directory_path() / "ovrin-agents-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code form of remove_all reports failure instead of throwing, so the destructor
    // cannot throw while a failed test unwinds.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Binary mode writes the bytes unchanged, which the non-UTF-8 files and the exact newlines of
  // the definitions rely on. The full path is returned so tests can build the expected warning
  // texts from it.
  fs::path write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// Reduces rules to their text so whole lists compare with one EXPECT_EQ.
std::vector<std::string> rule_texts(const std::vector<PermissionRule>& rules) {
  std::vector<std::string> out;
  for (const PermissionRule& r : rules) out.push_back(r.rule);
  return out;
}

std::vector<std::string> names_of(const std::vector<AgentDefinition>& defs) {
  std::vector<std::string> out;
  for (const AgentDefinition& d : defs) out.push_back(d.name);
  return out;
}

// Only Warn events of the sub-agent target count. Sorting gives a fixed order, for example "Failed
// to parse ..." before "Failed to read ...", since 'p' sorts before 'r', and bin.md before
// bin.txt.
std::vector<std::string> warnings(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const log::Event& e : sink.events()) {
    if (e.level == log::Level::Warn && e.target == kSubagentLogTarget) out.push_back(e.message);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the built-in names and their order, each built-in's fields, exact-name lookup, and
// replacement by registration.
TEST(AgentRegistry, HoldsTheFiveBuiltinsByExactName) {
  const std::vector<AgentDefinition> builtins = builtin_agent_definitions();
  EXPECT_EQ(names_of(builtins),
            (std::vector<std::string>{"explore", "general", "plan", "title", "summary"}));

  // One expected row per built-in: rule counts, step limit, prompt length and the decision for
  // whatever matches no rule.
  struct Expect {
    const char* name;
    AgentMode mode;
    bool hidden;
    uint64_t max_steps;
    std::size_t allow, deny, prompt_size;  // prompt_size 0: no prompt
    PermissionDecision otherwise;
  };
  const Expect table[] = {
      // The read-only agents refuse whatever their rules do not allow; explore has no find,
      // whose -delete would write.
      {"explore", AgentMode::Subagent, false, 20, 9, 6, 566, PermissionDecision::Deny},
      {"general", AgentMode::Subagent, false, 50, 7, 1, 0, PermissionDecision::Ask},
      {"plan", AgentMode::Primary, false, 30, 4, 4, 546, PermissionDecision::Deny},
      {"title", AgentMode::Primary, true, 1, 0, 0, 168, PermissionDecision::Ask},
      {"summary", AgentMode::Primary, true, 5, 1, 7, 215, PermissionDecision::Deny},
  };
  AgentRegistry registry;
  for (const Expect& x : table) {
    SCOPED_TRACE(x.name);
    // The lookup returns a copy, so the fields checked below are the registry's stored values, not
    // a reference into the map.
    auto d = registry.get(x.name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mode, x.mode);
    EXPECT_TRUE(d->native);
    EXPECT_EQ(d->hidden, x.hidden);
    EXPECT_EQ(d->max_steps, x.max_steps);
    EXPECT_EQ(d->permissions.allow.size(), x.allow);
    EXPECT_EQ(d->permissions.deny.size(), x.deny);
    EXPECT_TRUE(d->permissions.ask.empty());
    EXPECT_EQ(d->permissions.default_decision, x.otherwise);
    EXPECT_FALSE(d->model);
    EXPECT_FALSE(d->can_spawn_subagents);
    // An absent prompt counts as length 0, so a 0 in the table means the definition has no prompt
    // at all.
    EXPECT_EQ(d->prompt ? d->prompt->size() : 0u, x.prompt_size);
    if (d->prompt) {
      EXPECT_TRUE(d->prompt->ends_with(".\r\n"));
    }
  }
  // The fifth allow rule of explore: its text is kept whole, and its tool part is the text before
  // the parenthesis.
  auto explore = registry.get("explore");
  EXPECT_EQ(rule_texts(explore->permissions.allow)[4], "Bash(ls:*)");
  EXPECT_EQ(explore->permissions.allow[4].tool, "Bash");
  // Lookup is exact and case-sensitive; a different case finds nothing.
  EXPECT_FALSE(registry.get("Explore"));
  EXPECT_FALSE(registry.get("nosuch"));

  // Registering under a built-in's name replaces it in this registry only; the copy returned is
  // equal to what was stored.
  AgentDefinition mine("explore", "mine");
  registry.register_agent(mine);
  EXPECT_EQ(registry.get("explore"), mine);
}

// What one file's text gives: the definition's checked fields, or the failure text.
struct ParseCase {
  const char* label;
  bool markdown;
  const char* text;
  const char* error;  // nullptr: parses
  // The defaults let failure rows end after their error text; they are only compared when a row
  // parses.
  const char* name = "x";
  AgentMode mode = AgentMode::Primary;
  const char* prompt = nullptr;
};

TEST(AgentRegistry, ParsesTheDefinitionFormats) {
  // The first row traces the markdown body rule: "\n  Line one\n---\nLine two\n\n" becomes "Line
  // one\n---\nLine two", with leading whitespace and trailing newlines trimmed and the third "---"
  // kept, because only the first two markers frame the front matter.
  const ParseCase cases[] = {
      {"body becomes the prompt, later --- kept", true,
       "---\nname: x\ndescription: d\n---\n\n  Line one\n---\nLine two\n\n", nullptr, "x",
       AgentMode::Primary, "Line one\n---\nLine two"},
      {"text before the front matter is ignored", true,
       "preamble\n---\nname: x\ndescription: d\nmode: subagent\n---\n", nullptr, "x",
       AgentMode::Subagent},
      {"front matter prompt wins", true,
       "---\nname: x\ndescription: d\nprompt: Mine\n---\nbody text\n", nullptr, "x",
       AgentMode::Primary, "Mine"},
      {"no front matter", true, "name: x\ndescription: d\n",
       "Invalid markdown format: missing YAML frontmatter"},
      {"one marker only", true, "---\nname: x\ndescription: d\n",
       "Invalid markdown format: missing YAML frontmatter"},
      {"empty name", true, "---\nname: \"\"\ndescription: d\n---\nbody\n",
       "Agent name is required"},
      {"missing description", true, "---\nname: x\n---\n",
       "Failed to parse agent frontmatter: missing field `description`"},
      {"unknown mode", true, "---\nname: x\ndescription: d\nmode: boss\n---\n",
       "Failed to parse agent frontmatter: mode: unknown variant `boss`, expected `primary` or "
       "`subagent`"},
      {"key given twice", false, "name: x\nname: y\ndescription: d\n",
       "Failed to parse agent YAML: duplicate field `name`"},
      {"quoted boolean", false, "name: x\ndescription: d\nhidden: \"true\"\n",
       "Failed to parse agent YAML: hidden: invalid type"},
      {"negative step limit", false, "name: x\ndescription: d\nmax_steps: -1\n",
       "Failed to parse agent YAML: max_steps: invalid type"},
      {"model without its name", false, "name: x\ndescription: d\nmodel: {provider: p}\n",
       "Failed to parse agent YAML: missing field `model`"},
      {"syntax error", false, "name: [x\ndescription: d\n", "Failed to parse agent YAML: "},
      {"not a mapping", false, "- a\n- b\n", "Failed to parse agent YAML: "},
      {"empty yaml", false, "", "Failed to parse agent YAML: "},
      {"empty name in yaml", false, "name: ''\ndescription: d\n", "Agent name is required"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The row's flag picks the parser, so one table covers both formats.
    auto r = c.markdown ? AgentRegistry::parse_markdown(c.text) : AgentRegistry::parse_yaml(c.text);
    if (c.error) {
      // If a row meant to fail parses, the streamed name shows which definition came out.
      ASSERT_FALSE(r) << r->name;
      // A prefix match: rows such as the syntax error give only the fixed start, and whatever
      // follows it is not checked.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->mode, c.mode);
    // A null expected prompt means the definition must have no prompt.
    EXPECT_EQ(r->prompt, c.prompt ? std::optional<std::string>(c.prompt) : std::nullopt);
  }
}

// Every YAML field at once: "True" is read as true, rules may be plain strings or mappings with a
// rule key, an unknown key is ignored, and a block scalar keeps its trailing newline, unlike a
// markdown body.
TEST(AgentRegistry, ReadsEveryFieldOfAYamlDefinition) {
  auto r = AgentRegistry::parse_yaml(
      "name: reviewer\n"
      "description: Reviews code\n"
      "mode: subagent\n"
      "native: true\n"
      "hidden: True\n"
      "can_spawn_subagents: true\n"
      "colour: blue\n"  // unknown keys are ignored
      "permissions:\n"
      "  allow: [read, 'Bash(git:*)']\n"
      "  deny:\n  - rule: write\n"
      "  ask: [bash]\n"
      "  default_decision: deny\n"
      "  enabled: false\n"
      "model: {model: gpt-4o-mini, provider: openai, temperature: 1}\n"
      "prompt: |\n  Be strict.\n"
      "max_steps: 7\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->description, "Reviews code");
  EXPECT_EQ(r->mode, AgentMode::Subagent);
  EXPECT_TRUE(r->native && r->hidden && r->can_spawn_subagents);
  EXPECT_EQ(rule_texts(r->permissions.allow), (std::vector<std::string>{"read", "Bash(git:*)"}));
  EXPECT_EQ(rule_texts(r->permissions.deny), std::vector<std::string>{"write"});
  EXPECT_EQ(rule_texts(r->permissions.ask), std::vector<std::string>{"bash"});
  EXPECT_EQ(r->permissions.default_decision, PermissionDecision::Deny);
  EXPECT_FALSE(r->permissions.enabled);
  EXPECT_EQ(r->model, (AgentModelConfig{"gpt-4o-mini", "openai"}));
  EXPECT_EQ(r->prompt, "Be strict.\n");
  EXPECT_EQ(r->max_steps, 7u);

  // The minimal case: a model given by name alone has no provider, "~" leaves the prompt absent,
  // and no permissions key yields a default policy.
  auto bare = AgentRegistry::parse_yaml("name: b\ndescription: d\nmodel: {model: m}\nprompt: ~\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->model, (AgentModelConfig{"m", std::nullopt}));
  EXPECT_FALSE(bare->prompt || bare->max_steps || bare->native || bare->hidden);
  EXPECT_EQ(bare->permissions, PermissionPolicy{});
}

TEST(AgentRegistry, LoadsTheAgentFilesOfADirectoryAndReportsTheBadOnes) {
  TempDir dir;
  dir.write("a.md", "---\nname: a\ndescription: d\n---\nDo a.\n");
  dir.write("b.yaml", "name: b\ndescription: d\n");
  dir.write("c.yml", "name: c\ndescription: d\n");
  // The symlink to a.md is loaded as a second "a"; loading returns every definition read and
  // merges none, so "a" appears twice in the result.
  fs::create_symlink(dir.path() / "a.md", dir.path() / "link.md");
  // Ignored without a word: other, upper-case or no extension, a dot file, a directory.
  dir.write("d.txt", "name: d\ndescription: d\n");
  // The extension check is case-sensitive, so "e.MD" is skipped silently like the other ignored
  // entries.
  dir.write("e.MD", "---\nname: e\ndescription: d\n---\n");
  dir.write("noext", "---\nname: f\ndescription: d\n---\n");
  dir.write(".md", "---\nname: g\ndescription: d\n---\n");
  fs::create_directory(dir.path() / "sub.md");
  // Reported: content that is not UTF-8 (whatever the extension), and a bad definition.
  const fs::path bin_txt = dir.write("bin.txt", "\xff\xfe");
  const fs::path bin_md = dir.write("bin.md", "---\nname: \xff\n---\n");
  const fs::path bad = dir.write("bad.md", "no front matter");

  // Warnings raised while loading are captured here and compared after it.
  log::CaptureSink sink("warn");
  std::vector<std::string> loaded = names_of(AgentRegistry::load_from_dir(dir.path()));
  // Sorted because the listing order of the directory is not fixed.
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"a", "a", "b", "c"}));
  EXPECT_EQ(warnings(sink),
            (std::vector<std::string>{
                "Failed to parse agent file " + bad.string() +
                    ": Invalid markdown format: missing YAML frontmatter",
                "Failed to read agent file: " + bin_md.string(),
                "Failed to read agent file: " + bin_txt.string(),
            }));
}

// Directories are applied in the order given, over the built-ins, and a missing directory only
// costs a warning.
TEST(AgentRegistry, DirectoriesOverrideBuiltinsAndEachOtherInOrder) {
  TempDir first, second;
  first.write("explore.md",
              "---\nname: explore\ndescription: Local explorer\nmax_steps: 3\n---\nLook around.\n");
  first.write("shared.yaml", "name: shared\ndescription: first\n");
  second.write("shared.yml", "name: shared\ndescription: second\n");
  // A path that does not exist, placed between the two real directories, so loading must continue
  // past it.
  const fs::path missing = first.path() / "missing";

  log::CaptureSink sink("warn");
  // first, then missing, then second: second's "shared" is registered last and wins, and first's
  // explore.md replaces the built-in explore.
  AgentRegistryHandle registry =
      AgentRegistry::with_dirs({first.path(), missing, second.path()});
  EXPECT_EQ(warnings(sink),
            std::vector<std::string>{"Failed to read agent directory: " + missing.string()});

  auto explore = registry->get("explore");
  ASSERT_TRUE(explore);
  EXPECT_EQ(explore->description, "Local explorer");
  EXPECT_EQ(explore->max_steps, 3u);
  EXPECT_EQ(explore->prompt, "Look around.");
  // Fields the file does not give take the parser's defaults, not the built-in's values: the
  // file-loaded explore is not native and runs as Primary, although the built-in explore is a
  // Subagent.
  EXPECT_FALSE(explore->native);
  EXPECT_EQ(explore->mode, AgentMode::Primary);
  EXPECT_EQ(registry->get("shared")->description, "second");
  EXPECT_TRUE(registry->get("general") && registry->get("general")->native);

  // Registries share the built-ins, not what one of them adds over them.
  AgentRegistry plain;
  EXPECT_EQ(plain.get("explore")->description, builtin_agent_definitions()[0].description);
  EXPECT_FALSE(plain.get("shared"));
}

}  // namespace
}  // namespace ovrin::code
