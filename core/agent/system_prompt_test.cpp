#include "core/agent/system_prompt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"

namespace ovrin::code {
namespace {

using ovrin::fs::testing::TempTree;

std::string golden_default() {
  const char* root = std::getenv("OVRIN_TEST_DATA");
  EXPECT_NE(root, nullptr) << "OVRIN_TEST_DATA is not set";
  if (root == nullptr) return {};
  std::ifstream in(std::string(root) + "/agent/default_system_prompt.txt", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The golden text without its final line end: the prompt of no slots.
std::string golden_base() {
  std::string g = golden_default();
  if (!g.empty()) g.pop_back();
  return g;
}

constexpr std::string_view kIdentityLines =
    "You are OVRIN Code, an expert AI coding agent. You operate in an agentic loop: you\n"
    "think, use tools, observe results, and keep working until the task is fully complete.\n";

// Everything of the golden text after its identity: "\n## Core Behaviour...".
std::string golden_after_identity() { return golden_base().substr(kIdentityLines.size()); }

// The golden text up to its response-format section, trailing white space removed.
std::string golden_without_response_format() {
  std::string g = golden_default();
  g.erase(g.find("## Response Format"));
  while (!g.empty() && (g.back() == '\n' || g.back() == ' ')) g.pop_back();
  return g;
}

TEST(SystemPrompt, DefaultTextIsByteExact) {
  std::string golden = golden_default();
  ASSERT_EQ(golden.size(), 2280u);
  EXPECT_EQ(default_system_prompt(), golden);
  std::string base = build_system_prompt({});
  EXPECT_EQ(base, golden_base());
  EXPECT_TRUE(base.ends_with("On genuine blockers: ask a single, specific question."));
  // Em dashes, not ASCII hyphens, in "Do not describe what you would do — do it."
  EXPECT_NE(base.find("would do \u2014 do it."), std::string::npos);
}

TEST(SystemPrompt, RoleReplacesTheIdentity) {
  struct Case {
    std::string role;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"You are a careful reviewer.", "You are a careful reviewer. You operate"},
      {"Bot...", "Bot. You operate"},
      {"Bot. ", "Bot. . You operate"},
      {"", ". You operate"},
      {"  spaced  ", "  spaced  . You operate"},
  };
  for (const Case& c : cases) {
    SystemPromptSlots slots;
    slots.role = c.role;
    std::string expected = c.head +
                           " in an agentic loop: you\nthink, use tools, observe results, and keep "
                           "working until the task is fully complete.";
    // One line end between the identity and the next heading, no blank line.
    expected += golden_after_identity();
    EXPECT_EQ(build_system_prompt(slots), expected) << c.role;
  }
  SystemPromptSlots slots;
  slots.role = "Agent.";
  EXPECT_NE(build_system_prompt(slots).find("fully complete.\n## Core Behaviour"),
            std::string::npos);
}

TEST(SystemPrompt, ResponseStyleReplacesTheFormatSection) {
  SystemPromptSlots slots;
  slots.response_style = "Answer in haiku.";
  std::string prompt = build_system_prompt(slots);
  EXPECT_EQ(prompt,
            golden_without_response_format() + "\n\n## Response Format\n\nAnswer in haiku.");
  EXPECT_TRUE(golden_without_response_format().ends_with("not what you plan to do."));
  EXPECT_EQ(prompt.find("Before every tool call"), std::string::npos);
}

TEST(SystemPrompt, AllSlotsInOrder) {
  SystemPromptSlots slots;
  slots.role = "R.";
  slots.guidelines = "G";
  slots.response_style = "S";
  slots.extra = "E\n";
  std::string head = golden_without_response_format().substr(kIdentityLines.size());
  std::string expected =
      "R. You operate in an agentic loop: you\nthink, use tools, observe results, and keep "
      "working until the task is fully complete." +
      head + "\n\n## Response Format\n\nS\n\n## Guidelines\n\nG\n\nE\n";
  EXPECT_EQ(build_system_prompt(slots), expected);
}

TEST(SystemPrompt, EmptySlotsStillProduceTheirSections) {
  SystemPromptSlots extra_only;
  extra_only.extra = "";
  EXPECT_EQ(build_system_prompt(extra_only), golden_base() + "\n\n");

  SystemPromptSlots guidelines_only;
  guidelines_only.guidelines = "";
  EXPECT_EQ(build_system_prompt(guidelines_only), golden_base() + "\n\n## Guidelines\n\n");
}

TEST(ProjectHint, FirstMatchingMarkerWins) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string label;  // empty: no hint
  };
  const std::vector<Case> cases = {
      {{"Cargo.toml", "package.json"}, {}, "Rust"},
      {{"App.sln", "Cargo.toml"}, {}, "C# / .NET"},
      {{"Tool.csproj", "go.mod"}, {}, "C# / .NET"},
      {{"APP.SLN"}, {}, ""},
      {{"build.gradle.kts"}, {}, "Kotlin / Gradle"},
      {{"build.gradle", "build.gradle.kts"}, {}, "Java / Gradle"},
      {{"setup.py", "requirements.txt"}, {}, "Python"},
      {{}, {"Makefile"}, "C / C++ (or generic)"},
      {{"README.md"}, {}, ""},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    TempTree tree;
    for (const auto& f : c.files) tree.file(f);
    for (const auto& d : c.dirs) tree.dir(d);
    std::string hint = project_hint(tree.root());
    if (c.label.empty()) {
      EXPECT_EQ(hint, "") << testing::PrintToString(c.files);
    } else {
      EXPECT_TRUE(hint.starts_with("## Project Context\n\nThis is a **" + c.label + "** project. "))
          << hint;
    }
  }
  TempTree rust;
  rust.file("Cargo.toml");
  EXPECT_EQ(project_hint(rust.root()),
            "## Project Context\n\nThis is a **Rust** project. Use `cargo build`, `cargo test`, "
            "`cargo clippy`, and `cargo fmt`. Prefer `anyhow` / `thiserror` for error handling. "
            "Follow the Microsoft Rust Guidelines (no panics in library code, async-first with "
            "Tokio).");
  EXPECT_EQ(project_hint(rust / "missing"), "");
}

TEST(SystemPromptWithContext, NothingToAddGivesTheBasePrompt) {
  TempTree tree;
  std::vector<ToolDefinition> defs = {{"read", "Read", json::Value()},
                                      {"mcp_one", "single underscore", json::Value()}};
  EXPECT_EQ(system_prompt_with_context({}, defs, tree.root(), {}), golden_base());
}

TEST(SystemPromptWithContext, SectionsFollowTheBaseInOrder) {
  TempTree tree;
  tree.file("Cargo.toml");
  std::vector<ToolDefinition> defs = {{"read", "Read", json::Value()},
                                      {"mcp__fs__list", "Lists files", json::Value()},
                                      {"mcp__db__query", "Runs SQL", json::Value()}};
  std::vector<ContextResult> results = {
      {{{"alpha", "notes.md", ContextType::Resource}, {"beta", std::nullopt, ContextType::Memory}},
       12},
      {{{"gamma", std::nullopt, ContextType::Skill}}, 3}};
  std::string expected = golden_base() +
                         "\n\n## MCP Tools\n\nThe following MCP (Model Context Protocol) tools are "
                         "available. Use them when the task requires external capabilities "
                         "beyond the built-in tools:\n\n- `mcp__fs__list` \u2014 Lists files\n- "
                         "`mcp__db__query` \u2014 Runs SQL\n\n" +
                         project_hint(tree.root()) +
                         "\n\n<context source=\"notes.md\" type=\"Resource\">\nalpha\n</context>"
                         "\n\n<context type=\"Memory\">\nbeta\n</context>"
                         "\n\n<context type=\"Skill\">\ngamma\n</context>";
  EXPECT_EQ(system_prompt_with_context({}, defs, tree.root(), results), expected);

  SystemPromptSlots with_guidelines;
  with_guidelines.guidelines = "Be brief.";
  std::string guided = system_prompt_with_context(with_guidelines, {}, tree.root(), {});
  EXPECT_EQ(guided, build_system_prompt(with_guidelines));
  EXPECT_EQ(guided.find("## Project Context"), std::string::npos);
}

TEST(SystemPromptWithContext, OneMcpToolEndsWithoutLineEnd) {
  TempTree tree;
  std::vector<ToolDefinition> defs = {{"mcp__x__y", "Does y", json::Value()}};
  std::string prompt = system_prompt_with_context({}, defs, tree.root(), {});
  EXPECT_TRUE(prompt.ends_with(
      "\n\n## MCP Tools\n\nThe following MCP (Model Context Protocol) tools are available. Use "
      "them when the task requires external capabilities beyond the built-in tools:\n\n- "
      "`mcp__x__y` \u2014 Does y"));
}

}  // namespace
}  // namespace ovrin::code
