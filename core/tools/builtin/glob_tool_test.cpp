/*
 * Tests the glob tool against a temporary tree: a workspace "ws" with hidden, upper-case and
 * brace-named files, and a sibling "outside" reached through the link "ws/out". Each fixture test
 * runs execute to completion and compares the exact text. The cases cover sorting, relative and
 * absolute paths, bases outside the workspace, boundary refusals, logged entry errors and bad
 * arguments.
 */
#include "core/tools/builtin/glob_tool.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs/test_tree.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {
namespace {

class GlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"main.rs", "B.txt", "a.txt", ".env", "src/lib.rs", "src/deep/x.rs",
                          "src/app.ts", "src/app.{ts,tsx}", "docs/guide.md", "docs/api.md",
                          "notes.md"}) {
      t_.file(std::string("ws/") + f, "x");
    }
    t_.file("outside/secret.txt", "x");
    t_.link("ws/out", (t_ / "outside").string());
    ctx_ = ToolContext::create((t_ / "ws").string());
  }

  ToolOutput glob(json::Value args) const {
    // If either layer fails, the test is marked failed and a placeholder failure is returned, so
    // the comparisons still run.
    auto r = rt::block_on(GlobTool().execute(args, ctx_));
    EXPECT_TRUE(r && *r) << "glob completed with an error";
    return r && *r ? **r : ToolOutput::failure("<error>");
  }

  fs::testing::TempTree t_;
  ToolContext ctx_;
};

TEST(GlobTool, DescribesItself) {
  GlobTool tool;
  EXPECT_EQ(tool.name(), "glob");
  EXPECT_EQ(tool.description(), "Find files matching a glob pattern. Returns a list of file paths.");
  // The expected keys are in alphabetical order, for example "path" before "pattern" in the second
  // example, although it is built pattern first.
  EXPECT_EQ(json::to_string(tool.parameters()),
            R"({"additionalProperties":false,"examples":[{"pattern":"**/*.rs"},{"path":"docs",)"
            R"("pattern":"*.md"}],"properties":{"path":{"description":"Optional. Base directory )"
            R"(for the search. Default: workspace root.","type":"string"},"pattern":{)"
            R"("description":"Required. Glob pattern to match, for example '**/*.rs' or )"
            R"('src/**/*.ts'. Always provide this exact field name: 'pattern'.","type":"string"}},)"
            R"("required":["pattern"],"type":"object"})");
}

TEST_F(GlobTest, ListsSortedPathsRelativeToTheWorkspace) {
  struct Case {
    json::Value args;
    std::string content;
  };
  const Case cases[] = {
      {json::Value::object({{"pattern", "**/*.rs"}}),
       "main.rs\nsrc/deep/x.rs\nsrc/lib.rs\n\n3 file(s) found"},
      {json::Value::object({{"pattern", "*.md"}, {"path", "docs"}}),
       "docs/api.md\ndocs/guide.md\n\n2 file(s) found"},
      {json::Value::object({{"pattern", "src/*"}}),
       "src/app.ts\nsrc/app.{ts,tsx}\nsrc/deep\nsrc/lib.rs\n\n4 file(s) found"},
      {json::Value::object({{"pattern", "src/*.{ts,tsx}"}}), "src/app.{ts,tsx}\n\n1 file(s) found"},
      // Hidden names match, capitals sort first, links are listed.
      {json::Value::object({{"pattern", "*"}}),
       ".env\nB.txt\na.txt\ndocs\nmain.rs\nnotes.md\nout\nsrc\n\n8 file(s) found"},
      {json::Value::object({{"pattern", "[!a-z]*.txt"}}), "B.txt\n\n1 file(s) found"},
      {json::Value::object({{"pattern", "../docs/*.md"}, {"path", "src"}}),
       "src/../docs/api.md\nsrc/../docs/guide.md\n\n2 file(s) found"},
      {json::Value::object({{"pattern", "*.py"}}), "No files found matching pattern: *.py"},
      {json::Value::object({{"pattern", "*"}, {"path", "missing"}}),
       "No files found matching pattern: *"},
  };
  for (const auto& c : cases) {
    ToolOutput out = glob(c.args);
    EXPECT_TRUE(out.success) << json::to_string(c.args);
    EXPECT_EQ(out.content, c.content) << json::to_string(c.args);
  }
}

TEST_F(GlobTest, AbsolutePatternInsideTheWorkspace) {
  const std::string ws = ctx_.workspace.string();
  // The absolute pattern replaces the base when joined, yet its matches are shown relative to the
  // workspace.
  ToolOutput out = glob(json::Value::object({{"pattern", ws + "/docs/*.md"}}));
  EXPECT_EQ(out.content, "docs/api.md\ndocs/guide.md\n\n2 file(s) found");
}

TEST_F(GlobTest, PathsOutsideStayWhole) {
  // A sibling whose name begins with the workspace's is not below it.
  t_.file("ws2/f.txt", "x");
  const std::string sibling = (t_ / "ws2").string();
  // An absolute base outside the workspace is not refused, and its results stay full paths.
  ToolOutput out = glob(json::Value::object({{"pattern", "*.txt"}, {"path", sibling}}));
  EXPECT_EQ(out.content, sibling + "/f.txt\n\n1 file(s) found");
}

TEST_F(GlobTest, RefusesPatternsThatLeaveTheWorkspace) {
  const std::string ws = ctx_.workspace.string();
  // These escape by an absolute path, by climbing from the root, from a subdirectory or after a
  // wildcard, through the link "out", and with a backslash separator.
  for (const std::string pattern :
       {"/etc/*", "../*", "src/../../outside/*", "*/../../outside/*", "out/*", "..\\*"}) {
    ToolOutput out = glob(json::Value::object({{"pattern", pattern}}));
    EXPECT_FALSE(out.success) << pattern;
    EXPECT_EQ(out.content, "Workspace boundary violation: tool 'glob' pattern '" + pattern +
                               "' escapes workspace '" + ws + "'");
  }
}

TEST_F(GlobTest, EntryErrorsAreLoggedAndTheWalkGoesOn) {
  t_.link("ws/loop", "loop");  // opening it fails with a loop error, not as a missing path
  log::CaptureSink logs;
  // The pattern is valid and inside the workspace, so the loop entry's error is the only thing met
  // and the result is the no-match success.
  ToolOutput out = glob(json::Value::object({{"pattern", "loop/*"}}));
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.content, "No files found matching pattern: loop/*");
  std::vector<log::Event> warnings;
  for (const auto& e : logs.events()) {
    if (e.target == "ovrin_code_core::tools::builtin::glob_tool") warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  // rfind at position 0 checks that the message starts with the prefix.
  EXPECT_EQ(warnings[0].message.rfind("Glob entry error: ", 0), 0u) << warnings[0].message;
  EXPECT_NE(warnings[0].message.find("loop"), std::string::npos) << warnings[0].message;
}

TEST_F(GlobTest, BadArguments) {
  ToolOutput missing = glob(json::Value::object({{"path", "src"}}));
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.content, "pattern parameter is required");
  // A pattern of the wrong type counts as missing.
  ToolOutput wrong = glob(json::Value::object({{"pattern", json::Value::array()}}));
  EXPECT_EQ(wrong.content, "pattern parameter is required");
  // With workspace "/tmp/ws" the joined pattern is "/tmp/ws/src/[ab", and '[' sits at 7 + 5 = 12,
  // not at 4 as in the given pattern.
  ToolOutput bad = glob(json::Value::object({{"pattern", "src/[ab"}}));
  EXPECT_FALSE(bad.success);
  const std::size_t at = ctx_.workspace.string().size() + 5;  // the '[' in the joined pattern
  EXPECT_EQ(bad.content, "Invalid glob pattern 'src/[ab': unclosed '[' at position " +
                             std::to_string(at));
}

}  // namespace
}  // namespace ovrin::code
