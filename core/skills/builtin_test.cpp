/*
 * Checks the built-in skills as parsed from their embedded texts: count, order, names, kind,
 * version, where each body starts, that every body line ends in CR LF, and that each call yields
 * fresh records. Further tests pin front matter values written in both quoted and list form, and
 * the tool rules of a skill that has no allowed-tools key. They also pin distinctive body lines
 * and endings, so a careless edit of a text shows up here. Skills are indexed by position, so
 * every test depends on the order of builtin_skill_texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/skills/builtin.hpp"

namespace ovrin::code::skills::builtin {
namespace {

TEST(BuiltinSkills, NineInstructionSkillsInOrder) {
  const std::vector<std::shared_ptr<const Skill>> skills = builtin_skills();
  // Pairs of name and first body line, in the order builtin_skill_texts lists the texts.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"agentic-search", "# Agentic Search Skill"}, {"agentic-parse", "# Agentic Parse Skill"},
      {"code-search", "# Code Search"},             {"code-review", "# Code Review"},
      {"explain-code", "# Explain Code"},           {"find-bugs", "# Find Bugs"},
      {"builtin-tools", "# Built-in Tools"},        {"delegate-task", "# Delegate Task"},
      {"find-skills", "# Find Skills"},
  };
  ASSERT_EQ(skills.size(), expected.size());
  for (std::size_t i = 0; i < skills.size(); ++i) {
    const Skill& s = *skills[i];
    EXPECT_EQ(s.name, expected[i].first);
    EXPECT_EQ(s.kind, SkillKind::Instruction) << s.name;
    EXPECT_FALSE(s.disable_model_invocation) << s.name;
    EXPECT_EQ(s.version, "1.0.0") << s.name;
    // Content begins at the heading, so the front matter and the blank line after it are not part
    // of the body.
    EXPECT_TRUE(s.content.starts_with(expected[i].second + "\r\n")) << s.name;
    // No line of the body starts with a front matter key, which shows the fenced header was split
    // off.
    EXPECT_EQ(s.content.find("\nname:"), std::string::npos) << s.name;
    // Every line end is CR LF.
    for (std::size_t p = s.content.find('\n'); p != std::string::npos;
         p = s.content.find('\n', p + 1)) {
      // p > 0 keeps the read of content[p - 1] inside the string when a body would start with a
      // line end.
      ASSERT_TRUE(p > 0 && s.content[p - 1] == '\r') << s.name << " at " << p;
    }
  }
  // A new list of new records at every call.
  EXPECT_NE(builtin_skills().front(), skills.front());
  // The raw texts, unlike the parsed bodies, keep their opening fence and their final line end.
  for (std::string_view text : builtin_skill_texts()) {
    EXPECT_TRUE(text.starts_with("---\r\n"));
    EXPECT_TRUE(text.ends_with("\r\n"));
  }
}

TEST(BuiltinSkills, FrontMatterValues) {
  const auto skills = builtin_skills();
  ASSERT_EQ(skills.size(), 9u);
  EXPECT_EQ(skills[0]->description,
            "Intelligent multi-phase code search with keyword extraction and relevance ranking");
  EXPECT_EQ(skills[0]->allowed_tools, "agentic_search(*), grep(*), read(*)");
  // The flow list [search, code, intelligent, bm25] in the first text yields four tags.
  EXPECT_EQ(skills[0]->tags.size(), 4u);
  // A quoted flow list parses to the same kind of tag vector as the block lists used by the later
  // texts.
  EXPECT_EQ(skills[1]->tags, (std::vector<std::string>{"parse", "document", "pdf", "extraction",
                                                        "llm"}));
  EXPECT_EQ(skills[5]->tags, (std::vector<std::string>{"bugs", "security", "quality"}));
  EXPECT_EQ(skills[3]->allowed_tools, "read(*), grep(*), glob(*)");
  EXPECT_EQ(skills[7]->allowed_tools, "task(*), parallel_task(*), run_team(*)");
  // The front matter wraps this description in single quotes, so its inner double quotes reach the
  // field unchanged.
  EXPECT_EQ(skills[8]->description,
            "Helps users discover and install agent skills when they ask questions like \"how do I "
            "do X\", \"find a skill for X\", \"is there a skill that can...\", or express interest "
            "in extending capabilities. This skill should be used when the user is looking for "
            "functionality that might exist as an installable skill.");
  EXPECT_EQ(skills[8]->allowed_tools, "search_skills(*), install_skill(*), load_skill(*)");
}

TEST(BuiltinSkills, ToolsSkillParsesDespiteItsToolsListAndAllowsEverything) {
  const auto skills = builtin_skills();
  const Skill& tools = *skills[6];
  // The builtin-tools text has no allowed-tools key, so the field stays empty and any tool, bash
  // included, is allowed.
  EXPECT_FALSE(tools.allowed_tools.has_value());
  EXPECT_TRUE(tools.allows_tool("bash"));
  EXPECT_EQ(tools.tags, (std::vector<std::string>{"tools", "documentation"}));
  EXPECT_NE(tools.content.find("Core file operation and shell tools for OVRIN Code."),
            std::string::npos);
  // code-search lists read, grep and glob, so bash is refused, and GREP passes because the match
  // ignores case.
  EXPECT_FALSE(skills[2]->allows_tool("bash"));
  EXPECT_TRUE(skills[2]->allows_tool("GREP"));
}

TEST(BuiltinSkills, FixedBodiesKeepTheirDistinctiveLines) {
  const auto skills = builtin_skills();
  const std::vector<std::pair<std::size_t, std::string>> lines = {
      {1, "| `auto` | Default \xE2\x80\x94 inferred from extension and content heuristics |\r\n"},
      {1, "\r\n```\r\nagentic_parse({ path: \"report.pdf\", query: \"What are the key findings?\" "
          "})\r\n```\r\n"},
      {1, "4. **Use `read` instead** for plain-text files where full content is needed without "
          "semantic extraction"},
      {2, "\r\n\r\n## Example Workflow\r\n\r\n1. User asks: \"Find all functions named "
          "`process_data`\"\r\n2. Use `grep -n "},
      {3, "- [ ] DRY (Don't Repeat Yourself)\r\n"},
      {3, "- Explain the \"why\" behind recommendations\r\n"},
      {4, "Example:\r\n```\r\nLines 1-5: Input validation\r\n  - Checks if input is not null\r\n"},
      {4, "- **Expert**: Highlight subtle details, performance implications"},
      {5, "**Bug #N: [Brief Description]**\r\n- **Location**: File:Line\r\n"},
      {5, "- Inefficient algorithms (O(n^2) when O(n) possible)\r\n"},
  };
  for (const auto& [i, line] : lines) {
    // Printing the skill name and the line makes a failure point to the text that changed.
    EXPECT_NE(skills[i]->content.find(line), std::string::npos) << skills[i]->name << ": " << line;
  }
  // Parsed bodies drop the final CR LF that every raw text carries, so ends_with sees the last
  // words of each text.
  EXPECT_TRUE(skills[4]->content.ends_with("performance implications"));
  EXPECT_TRUE(skills[5]->content.ends_with("- **Low**: Minor inefficiency, style issue"));
}

}  // namespace
}  // namespace ovrin::code::skills::builtin
