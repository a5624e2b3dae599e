/*
 * Tests skill parsing: Skill::parse splits a text at its first two dash markers and accepts or
 * refuses the front matter between them, each field takes certain scalar forms, and the simple
 * front-matter reader must return exactly what the YAML reader returns whenever it answers at all.
 * Further tests cover the allowed-tools grammar and tool matching, loading skills from files with
 * names taken from the file stem, the errors reported when a load fails, and a plugin that yields
 * only those of its texts that parse. Table rows carry a label that is streamed into each failure
 * message, so one run reports every failing row.
 */
#include "core/skills/skill.hpp"
#include "core/skills/skill_front_matter.hpp"
#include "core/skills/skill_plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ovrin::code {
namespace {

// One row of the acceptance table: parses says whether Skill::parse must return a value for text.
struct ParseCase {
  const char* label;
  std::string text;
  bool parses;
};

TEST(SkillParse, WhichTextsAreSkills) {
  // Text before the first marker is skipped, even on the same line. The front matter must be one
  // YAML mapping. Unknown keys may take any shape and may repeat, but a known key may appear only
  // once and must have its expected type. kind must be lowercase, quoted or not.
  // disable-model-invocation accepts only an unquoted YAML boolean, so yes, 1, 'true' and an empty
  // value are refused.
  const std::vector<ParseCase> cases = {
      {"marker lines, name, body", "---\nname: a\n---\nbody", true},
      {"no body", "---\nname: a\n---\n", true},
      {"one marker only", "---\nname: a\n", false},
      {"no marker", "name: a", false},
      {"text before the first marker, same line", "junk ---\nname: a\n---\nb", true},
      {"text before the first marker, earlier lines", "# t\nmore\n---\nname: a\n---\nb", true},
      {"empty front matter", "---\n---\nbody", false},
      {"only a comment", "---\n# nothing\n---\nbody", false},
      {"scalar top level", "---\njust text\n---\nbody", false},
      {"sequence top level", "---\n- a\n---\nbody", false},
      {"broken yaml", "---\nname: [a\n---\nbody", false},
      {"two documents", "---\nname: a\n...\nkind: tool\n---\nbody", false},
      {"unknown keys of any shape", "---\nname: a\nauthor: me\ntools:\n  - x: 1\n    x: 2\n---\n",
       true},
      {"key case matters: Name is unknown", "---\nName: a\n---\n", true},
      {"repeated unknown key", "---\nname: a\nx: 1\nx: 2\n---\n", true},
      {"repeated known key", "---\nname: a\nname: b\n---\n", false},
      {"repeated known key, both empty", "---\ntags:\ntags:\n---\n", false},
      {"kind tool", "---\nkind: tool\n---\n", true},
      {"kind persona quoted", "---\nkind: 'persona'\n---\n", true},
      {"kind with a capital", "---\nkind: Instruction\n---\n", false},
      {"kind empty", "---\nkind:\n---\n", false},
      {"name as a list", "---\nname: [a]\n---\n", false},
      {"description as a map", "---\ndescription: {a: 1}\n---\n", false},
      {"allowed-tools as a yaml list", "---\nallowed-tools:\n  - read\n---\n", false},
      {"version as a map", "---\nversion: {a: 1}\n---\n", false},
      {"tags as a scalar", "---\ntags: a\n---\n", false},
      {"tags holding a list", "---\ntags: [a, [b]]\n---\n", false},
      {"disable true", "---\ndisable-model-invocation: True\n---\n", true},
      {"disable quoted", "---\ndisable-model-invocation: 'true'\n---\n", false},
      {"disable yes", "---\ndisable-model-invocation: yes\n---\n", false},
      {"disable number", "---\ndisable-model-invocation: 1\n---\n", false},
      {"disable null", "---\ndisable-model-invocation:\n---\n", false},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(Skill::parse(c.text).has_value(), c.parses) << c.label;
  }
}

TEST(SkillParse, FieldsAndDefaults) {
  // Quotes are stripped from description and allowed-tools, FALSE reads as a boolean, and
  // block-list tags keep their order. The body loses its leading and trailing line breaks: "\n#
  // Title\n\ntext\n\n" becomes "# Title\n\ntext".
  auto s = Skill::parse(
      "---\nname: code-search\ndescription: \"Find code\"\nallowed-tools: 'read(*), grep(*)'\n"
      "disable-model-invocation: FALSE\nkind: tool\ntags:\n  - search\n  - code\n"
      "version: 1.0\n---\n\n# Title\n\ntext\n\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "code-search");
  EXPECT_EQ(s->description, "Find code");
  EXPECT_EQ(s->allowed_tools, "read(*), grep(*)");
  EXPECT_FALSE(s->disable_model_invocation);
  EXPECT_EQ(s->kind, SkillKind::Tool);
  EXPECT_EQ(s->tags, (std::vector<std::string>{"search", "code"}));
  EXPECT_EQ(s->version, "1.0");  // kept as written, not as a number
  EXPECT_EQ(s->content, "# Title\n\ntext");

  // With only unknown keys every field keeps its default, so the result equals a Skill that holds
  // just the body.
  auto d = Skill::parse("---\nauthor: x\n---\nb");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Skill{.content = "b"}));
}

TEST(SkillParse, ScalarForms) {
  struct Case {
    const char* label;
    std::string front;
    Skill expected;
  };
  // Text fields keep the scalar as written, so 007 stays "007" and ~ stays "~". In the optional
  // fields allowed-tools and version, an unquoted null word leaves the field absent, while a
  // quoted one becomes text. Flow-list items all become text, including 3, and an alias resolves
  // to its anchored value. The brace lists fill name and description in that order.
  const std::vector<Case> cases = {
      {"numbers and booleans as written", "name: 007\ndescription: true", {"007", "true"}},
      {"empty values", "name:\ndescription:\nversion:\nallowed-tools:\ntags:", {}},
      {"null words in text fields", "name: ~\ndescription: null", {"~", "null"}},
      {"null words leave optional fields absent",
       "allowed-tools: NULL\nversion: Null",
       {}},
      {"quoted null words are texts",
       "allowed-tools: 'null'\nversion: \"~\"",
       {.allowed_tools = "null", .version = "~"}},
      {"flow tags and a quoted version",
       "tags: [a, 'b c', 3]\nversion: \"1.0.0\"",
       {.tags = {"a", "b c", "3"}, .version = "1.0.0"}},
      {"anchors and aliases", "name: &n same\ndescription: *n", {"same", "same"}},
      {"disable true", "disable-model-invocation: TRUE", {.disable_model_invocation = true}},
  };
  for (const Case& c : cases) {
    // Each front is wrapped in markers with an empty body, so every expected skill leaves content
    // empty.
    auto s = Skill::parse("---\n" + c.front + "\n---\n");
    ASSERT_TRUE(s) << c.label;
    EXPECT_EQ(*s, c.expected) << c.label;
  }
}

// The simple reader takes the common texts and gives exactly what the YAML reader gives;
// everything else it leaves to the YAML reader.
TEST(SkillFrontMatter, SimpleReaderAgreesWithYaml) {
  struct Case {
    const char* label;
    std::string front;
    bool simple;
  };
  // The first group stays inside the simple subset even where the record is then refused, as with
  // a repeated known key or tags given as a scalar; there the simple reader must report the same
  // refusal. The second group uses what the simple reader declines: comments, flow collections,
  // escapes, multi-line or block scalars, anchors, aliases, tags, nesting, odd indentation, tabs,
  // CR, non-ASCII, blank-with-spaces lines, markers and directives.
  const std::vector<Case> cases = {
      {"every field", "name: a\ndescription: \"Find code\"\nallowed-tools: 'read(*), grep(*)'\n"
       "disable-model-invocation: FALSE\nkind: tool\ntags:\n  - x\n  - y\nversion: 1.0.0", true},
      {"empty values and null words", "name:\ndescription: ~\nallowed-tools: NULL\nversion: Null\n"
       "tags: null", true},
      {"quoted null words", "name: 'null'\nallowed-tools: \"~\"\nversion: ''", true},
      {"empty list items", "tags:\n  -\n  - ~\n  - ''\n  - null", true},
      {"empty lines between", "name: a\n\ntags:\n\n    - x\n\n    - y\n\nkind: persona", true},
      {"plain punctuation inside", "description: a, b [c] {d} e:f g#h 'i' \"j\" %k @l `m` http://x",
       true},
      {"plain ending in punctuation", "description: why?\nversion: 2.0-", true},
      {"quoted keeps its spaces", "description: \"  a  \"   \nname: '#x: y'", true},
      {"booleans", "disable-model-invocation: True", true},
      {"quoted boolean", "disable-model-invocation: \"true\"", true},
      {"null boolean", "disable-model-invocation: ~", true},
      {"yes is no boolean", "disable-model-invocation: yes", true},
      {"quoted kind", "kind: \"persona\"", true},
      {"kind with a capital", "kind: Tool", true},
      {"kind empty", "kind:", true},
      {"repeated known key", "name: a\nname: b", true},
      {"repeated unknown key", "x: 1\nx: 2\nname: a", true},
      {"unknown keys of simple shapes", "Name: a\nauthor_2: me\nlist:\n  - a\nkind: tool", true},
      {"tags as a scalar", "tags: a", true},
      {"tags quoted empty", "tags: ''", true},
      {"name as a list", "name:\n  - a", true},
      {"empty name before a key that starts like null", "name:\nnullish: 1\ndescription:\nNULL: 2",
       true},
      {"list ends at the next key", "tags:\n - a\nversion:\n", true},
      // Outside the subset.
      {"comment line", "# c\nname: a", false},
      {"comment after a value", "name: a # c", false},
      {"flow list", "tags: [a, b]", false},
      {"flow map", "description: {a: 1}", false},
      {"escape", "description: \"a\\tb\"", false},
      {"quote inside quotes", "description: 'it''s'", false},
      {"multi-line plain", "description: a\n  b", false},
      {"multi-line quoted", "description: \"a\n  b\"", false},
      {"block scalar", "description: |\n  a", false},
      {"anchor", "name: &n a", false},
      {"alias", "name: *n", false},
      {"tag", "name: !!str a", false},
      {"nested map", "meta:\n  a: 1", false},
      {"list at the left edge", "tags:\n- a", false},
      {"list items of two indents", "tags:\n  - a\n   - b", false},
      {"nested list", "tags:\n  - - a", false},
      {"map in a list", "tags:\n  - a: 1", false},
      {"list after a value", "tags: a\n  - b", false},
      {"value ending in a colon", "name: a:", false},
      {"colon and space in a plain value", "description: a: b", false},
      {"key with a space", "my key: a", false},
      {"quoted key", "\"name\": a", false},
      {"no space after the colon", "name:a", false},
      {"tab", "name:\ta", false},
      {"carriage return", "name: a\r\nkind: tool", false},
      {"non-ASCII", "description: caf\xc3\xa9", false},
      {"white-space-only line", "name: a\n  \nkind: tool", false},
      {"document end", "name: a\n...\nkind: tool", false},
      {"directive", "%YAML 1.2\nname: a", false},
      {"scalar document", "just text", false},
      {"list document", "- a", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    std::optional<skill_front_matter::Read> simple = skill_front_matter::read_simple(c.front);
    EXPECT_EQ(simple.has_value(), c.simple) << c.label;
    if (simple) {
      // Compared only when simple answered; a refusal is never counted as a disagreement.
      EXPECT_EQ(*simple, skill_front_matter::read_yaml(c.front)) << c.label;
    }
  }

  // Texts put together from tricky pieces: wherever the simple reader answers, it agrees.
  const std::vector<std::string> keys = {"name", "description", "allowed-tools",
                                         "disable-model-invocation", "kind", "tags", "version",
                                         "other", "null"};
  // Each value carries its own leading space or line break, so key + ":" + value forms a whole
  // line. The pieces include null-like prefixes, quotes, hashes, colons, brackets, a leading dash
  // and lists at two and four spaces, so the generated texts reach the edges of the subset.
  const std::vector<std::string> values = {
      "", " ~", " null", " NULL", " Null", " true", " False", " yes", " 1", " 1.0.0", " 'x'",
      " \"true\"", " ''", " \"\"", " instruction", " \"persona\"", " tool", " a, b", " read(*)",
      " c#", " a #b", " x:y", " x: y", " -a", " [a]", " ~x", " nullx", "\n  - a\n  - ~",
      "\n  -\n  - b", "\n  - 'q'\n  - null", "\n\n  - a", "\n  - a\n    - b", ": x"};
  // A fixed seed makes the 3000 generated texts the same on every run, so any failure repeats.
  std::mt19937 gen(20240501);
  std::size_t simple_count = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string front;
    // gen() % 4 is 0 to 3, giving one to four lines.
    const int lines = 1 + static_cast<int>(gen() % 4);
    for (int i = 0; i < lines; ++i) {
      front += keys[gen() % keys.size()] + ":" + values[gen() % values.size()] + "\n";
    }
    std::optional<skill_front_matter::Read> simple = skill_front_matter::read_simple(front);
    if (!simple) continue;
    ++simple_count;
    // ASSERT stops at the first disagreement and prints the text that caused it.
    ASSERT_EQ(*simple, skill_front_matter::read_yaml(front)) << front;
  }
  // Requires more than a third of the 3000 rounds to reach the comparison, so the check cannot
  // pass on refusals alone.
  EXPECT_GT(simple_count, 1000u);
}

TEST(SkillParse, OnlyTheFirstTwoMarkersSplit) {
  // Only the first two marker lines split the text; a later "---" line and a longer dash run stay
  // in the body unchanged.
  auto rule = Skill::parse("---\nname: a\n---\nabove\n\n---\n\nbelow ----");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->content, "above\n\n---\n\nbelow ----");

  // A description holding "---" ends the front matter there; the rest opens the body.
  auto cut = Skill::parse("---\nname: a\ndescription: x --- y\nkind: tool\n---\nbody");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->description, "x");
  // "kind: tool" fell into the body, so kind keeps its default.
  EXPECT_EQ(cut->kind, SkillKind::Instruction);
  EXPECT_EQ(cut->content, "y\nkind: tool\n---\nbody");

  // Four dashes are a marker and one dash.
  auto four = Skill::parse("----\nname: a\n---\nb");
  EXPECT_FALSE(four);  // "-\nname: a" is a sequence, not a mapping
}

TEST(SkillParse, CrLfGivesTheSameRecordButKeepsBodyLineEnds) {
  const std::string lf =
      "---\nname: a\ndescription: \"two\n  lines\"\ntags:\n  - x\n  - y\nversion: 1.0.0\n---\n\n"
      "# T\n\nline\n";
  // Every LF becomes CRLF, including the one inside the quoted description and those in the body.
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = Skill::parse(lf);
  auto b = Skill::parse(crlf);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // The body keeps its CRLF line ends, but its trailing line end is still dropped.
  EXPECT_EQ(b->content, "# T\r\n\r\nline");
  // Once the bodies are made equal, every other field must match, so CR never leaks into
  // front-matter values.
  b->content = a->content;
  EXPECT_EQ(*a, *b);
  // The quoted two-line description folds its line break and indent into one space.
  EXPECT_EQ(a->description, "two lines");
}

TEST(AllowedTools, Grammar) {
  struct Case {
    const char* piece;
    std::optional<AllowedToolEntry> entry;
  };
  // An entry is a name followed by a parenthesised pattern. Both are trimmed, the pattern runs to
  // its matching close paren so nested parens stay in it, and anything after that is ignored. The
  // name may be empty. No parens, an unclosed paren or a close before the open gives no entry.
  const std::vector<Case> cases = {
      {"read(*)", AllowedToolEntry{"read", "*"}},
      {"  bash ( git status )  ", AllowedToolEntry{"bash", "git status"}},
      {"bash(echo (hi)) tail", AllowedToolEntry{"bash", "echo (hi)"}},
      {"(*)", AllowedToolEntry{"", "*"}},
      {"read()", AllowedToolEntry{"read", ""}},
      {"read", std::nullopt},
      {"read(*", std::nullopt},
      {")read(", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_allowed_tool_entry(c.piece), c.entry) << c.piece;

  Skill s;
  // A default Skill has no allowed_tools, which gives an empty set.
  EXPECT_TRUE(s.allowed_tool_set().empty());
  // Pieces are cut at every comma, so "bash(a, b)" becomes "bash(a" and " b)", neither of which is
  // an entry. Empty pieces and the bare "write" are dropped, and the repeated read(*) collapses in
  // the set.
  s.allowed_tools = "read(*), bash(a, b), grep(*),, read(*), write, (x),";
  EXPECT_EQ(s.allowed_tool_set(),
            (std::set<AllowedToolEntry>{{"read", "*"}, {"grep", "*"}, {"", "x"}}));
}

TEST(AllowedTools, Matching) {
  struct Case {
    std::optional<std::string> allowed;
    const char* tool;
    bool allows;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "bash", true},
      {"", "bash", true},
      {"read, grep", "bash", true},  // bare names make no entries
      {"read(*), grep(*), glob(*)", "read", true},
      {"read(*), grep(*), glob(*)", "GREP", true},
      {"read(*), grep(*), glob(*)", "Glob", true},
      {"read(*), grep(*), glob(*)", "bash", false},
      {"read(*), grep(*), glob(*)", "rea", false},
      {"read(src/**)", "read", false},
      {"read(src/**), read(*)", "read", true},
      {"bash(git *)", "bash", false},
      {"(*)", "", true},
      {"(*)", "read", false},
  };
  for (const Case& c : cases) {
    Skill s;
    s.allowed_tools = c.allowed;
    EXPECT_EQ(s.allows_tool(c.tool), c.allows) << c.allowed.value_or("<absent>") << " " << c.tool;
  }
}

// Each test gets its own directory, named by process id and test name, so concurrent runs and
// separate tests never share files; TearDown removes it with everything written into it.
class SkillFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("skill_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    // Binary mode writes the bytes unchanged, so tests control line ends and invalid bytes
    // exactly.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(SkillFile, NamesFromTheStemWhenEmpty) {
  const std::string unnamed = "---\ndescription: d\n---\nbody";
  struct Case {
    std::string file;
    std::string text;
    std::string name;
  };
  // An empty name falls back to the file stem. Only the last extension is dropped, so a.b.md gives
  // a.b, and a name whose only dot leads keeps it whole. An invalid byte in the stem is replaced
  // by the bytes shown instead of failing the load. A name given in the front matter wins over the
  // stem.
  const std::vector<Case> cases = {
      {"SKILL.md", unnamed, "SKILL"},
      {"review.md", unnamed, "review"},
      {"a.b.md", unnamed, "a.b"},
      {".hidden", unnamed, ".hidden"},
      {std::string("bad\xff.md"), unnamed, "bad\xEF\xBF\xBD"},
      {"other.md", "---\nname: given\n---\n", "given"},
  };
  for (const Case& c : cases) {
    auto s = Skill::from_file(write(c.file, c.text));
    ASSERT_TRUE(s) << c.file << ": " << s.error().message();
    EXPECT_EQ(s->name, c.name) << c.file;
  }
}

TEST_F(SkillFile, Errors) {
  // A missing file surfaces as an I/O error marked not-found, carrying the OS message text.
  auto missing = Skill::from_file(dir_ / "none.md");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().io_error(), nullptr);
  EXPECT_TRUE(missing.error().io_error()->is_not_found());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // Readable text without markers fails with a fixed parse message.
  auto plain = Skill::from_file(write("plain.md", "# Just markdown\n"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "Failed to parse skill file");

  // A byte that is not UTF-8 is reported with its own message rather than as a parse failure.
  auto bytes = Skill::from_file(write("bytes.md", "---\nname: \xff\n---\n"));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "stream did not contain valid UTF-8");

  // A directory cannot be loaded; only the failure itself is checked.
  auto dir = Skill::from_file(dir_);
  EXPECT_FALSE(dir);
}

TEST(SkillTextPlugin, LoadsAlwaysAndYieldsTheTextsThatAreSkills) {
  // The middle text has no markers and is skipped, so two skills remain, in input order.
  SkillTextPlugin plugin("p", {"---\nname: a\n---\nA.", "no skill", "---\nname: b\nkind: tool\n---\n"});
  EXPECT_EQ(plugin.name(), "p");
  EXPECT_EQ(plugin.version(), "1.0.0");
  ToolRegistry registry(".");
  // load succeeds with a default context and a registry rooted at ".".
  EXPECT_TRUE(plugin.load(registry, PluginContext{}));
  std::vector<SkillHandle> skills = plugin.skills();
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0]->name, "a");
  EXPECT_EQ(skills[0]->content, "A.");
  EXPECT_EQ(skills[1]->kind, SkillKind::Tool);
}

}  // namespace
}  // namespace ovrin::code
