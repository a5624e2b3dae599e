/*
 * Drives the patch tool through its argument interface against files in the workspace from
 * testing::FileToolTest, where put writes a file and slurp reads it back. It pins the name,
 * description and schema, runs a table of before, diff and after fixtures, and checks that context
 * mismatches only warn. It also checks that hunks that cannot be placed and malformed diffs both
 * fail with exact messages and leave the file unchanged, and covers argument, path and encoding
 * errors.
 */
#include "core/tools/builtin/patch.hpp"

#include <gtest/gtest.h>

#include "core/tools/builtin/files_test_support.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

class PatchToolTest : public testing::FileToolTest {
 protected:
  // Builds the argument object from a diff and a path, which defaults to "f.txt".
  ToolOutput patch(const std::string& diff, const std::string& file_path = "f.txt") {
    return call_with(tool_, json::Value::object({{"file_path", file_path}, {"diff", diff}}));
  }
  // The success text execute gives, with the path under ws(), for comparison with the output.
  std::string applied(int hunks, const std::string& rel = "f.txt") const {
    return fmt::format("Applied {} hunk(s) to {}", hunks, (ws() / rel).string());
  }
  PatchTool tool_;
};

TEST_F(PatchToolTest, Definition) {
  EXPECT_EQ(tool_.name(), "patch");
  EXPECT_EQ(tool_.description(),
            "Apply a unified diff patch to a file. Use this for complex multi-line edits where "
            "the edit tool would be cumbersome. The diff must be in unified diff format with @@ "
            "hunk headers.");
  // Compared as one string, so any change to the description or example text in the tool's
  // parameters changes this expectation.
  EXPECT_EQ(json::to_string(tool_.parameters()),
            R"({"additionalProperties":false,"examples":[{"diff":"@@ -1,3 +1,3 @@\n line1\n)"
            R"(-old_line\n+new_line\n line3","file_path":"src/lib.rs"}],"properties":{"diff":)"
            R"({"description":"Required. Unified diff content with @@ hunk headers.","type":)"
            R"("string"},"file_path":{"description":"Required. Path to the file to patch. )"
            R"(Always provide this exact field name: 'file_path'.","type":"string"}},)"
            R"("required":["file_path","diff"],"type":"object"})");
}

// Each fixture: the file before, the diff, the file after.
struct Fixture {
  const char* name;
  std::string before;
  std::string diff;
  std::string after;
  // Only the two-hunk fixture sets this; all others expect one hunk.
  int hunks = 1;
};

TEST_F(PatchToolTest, Fixtures) {
  const Fixture fixtures[] = {
      {"schema example", "line1\nold_line\nline3\n",
       "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3", "line1\nnew_line\nline3\n"},
      {"interleaved changes keep their order", "a\nb\nc\nd\ne\n",
       "@@ -1,5 +1,5 @@\n a\n-b\n+B\n c\n-d\n+D\n e\n", "a\nB\nc\nD\ne\n"},
      {"addition-only hunk goes after its leading context", "a\nb\nc\n",
       "@@ -1,2 +1,4 @@\n a\n b\n+x\n+y\n", "a\nb\nx\ny\nc\n"},
      {"addition between leading and trailing context", "a\nb\nc\n",
       "@@ -1,2 +1,3 @@\n a\n+x\n b\n", "a\nx\nb\nc\n"},
      {"crlf file keeps crlf", "a\r\nb\r\nc\r\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n",
       "a\r\nB\r\nc\r\n"},
      {"crlf diff on crlf file", "a\r\nb\r\n", "@@ -1,2 +1,2 @@\r\n a\r\n-b\r\n+B\r\n",
       "a\r\nB\r\n"},
      {"crlf file without final line ending", "a\r\nb", "@@ -1,2 +1,3 @@\n a\n b\n+c\n",
       "a\r\nb\r\nc"},
      {"indentation differs; context keeps the file's, added lines the diff's",
       "  a\n\tb\n", "@@ -1,2 +1,2 @@\n a\n-b\n+  B\n", "  a\n  B\n"},
      {"removed line ten lines below the header", "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\ntarget\n",
       "@@ -1,1 +1,1 @@\n-target\n+hit\n", "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\nhit\n"},
      {"old range 0,0 inserts at the top", "a\n", "@@ -0,0 +1,2 @@\n+x\n+y\n", "x\ny\na\n"},
      {"start past the end appends", "a\n", "@@ -50,0 +51,1 @@\n+z\n", "a\nz\n"},
      {"bottom hunk first, upper numbers still hold", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n",
       "@@ -2,1 +2,2 @@\n 2\n+2b\n@@ -10,1 +11,1 @@\n-10\n+ten\n",
       "1\n2\n2b\n3\n4\n5\n6\n7\n8\n9\nten\n11\n", 2},
      {"file name lines before the first hunk", "a\nb\n",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "a\nc\n"},
      {"counts in the header play no part", "a\nb\n", "@@ -1,99 +1,1 @@\n-a\n", "b\n"},
      {"removing the last line keeps one final line feed", "a\nb\n", "@@ -2,1 +1,0 @@\n-b\n",
       "a\n"},
      {"no final line feed stays without", "a\nb", "@@ -2,1 +2,1 @@\n-b\n+c\n", "a\nc"},
      {"empty file gets added lines without final line feed", "", "@@ -0,0 +1,2 @@\n+x\n+y\n",
       "x\ny"},
      {"no-newline markers are not content", "a\nb",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n",
       "a\nc"},
      {"empty diff line is empty context", "a\n\nb\n", "@@ -1,3 +1,3 @@\n a\n\n-b\n+B\n",
       "a\n\nB\n"},
      {"trailing context past the end is dropped", "a\nb\n",
       "@@ -1,3 +1,3 @@\n a\n-b\n+c\n gone\n", "a\nc\n"},
      {"plus sign before the start number", "a\nb\n", "@@ -+2 +2 @@\n-b\n+c\n", "a\nc\n"},
  };
  for (const Fixture& f : fixtures) {
    // The file is rewritten before each case, so no case sees another's result.
    fs::path p = put("f.txt", f.before);
    ToolOutput out = patch(f.diff);
    EXPECT_EQ(out, ToolOutput::ok(applied(f.hunks))) << f.name;
    EXPECT_EQ(slurp(p), f.after) << f.name;
  }
}

TEST_F(PatchToolTest, ContextMismatchOnlyWarns) {
  // Collects log events at warn level so the single mismatch warning can be checked.
  log::CaptureSink capture("warn");
  fs::path p = put("f.txt", "alpha\nbeta\ngamma\n");
  ToolOutput out = patch("@@ -1,3 +1,3 @@\n ALPHA\n-beta\n+BETA\n gamma\n");
  EXPECT_EQ(out, ToolOutput::ok(applied(1)));
  // The mismatching context line keeps the file's text.
  EXPECT_EQ(slurp(p), "alpha\nBETA\ngamma\n");
  std::vector<log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "ovrin_code_core::tools::builtin::patch");
  // The line number is 1-based and both texts are quoted.
  EXPECT_EQ(events[0].message, R"(Context mismatch at line 1: expected "ALPHA", found "alpha")");
}

TEST_F(PatchToolTest, HunkThatDoesNotApplyLeavesTheFileAlone) {
  const std::string before = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  struct Case {
    std::string diff;
    std::string message;
  };
  // Every case must fail and leave the file byte for byte as before, since hunks are applied in
  // memory before any write.
  const Case cases[] = {
      {"@@ -1,1 +1,1 @@\n-nowhere\n+x\n",
       R"(Failed to apply patch: Could not find line to remove: "nowhere" near line 1)"},
      // Above the header's start is not searched.
      {"@@ -5,1 +5,1 @@\n-2\n+x\n",
       R"(Failed to apply patch: Could not find line to remove: "2" near line 5)"},
      // The first hunk (applied second) would fit; the other does not, so nothing is written.
      {"@@ -1,1 +1,1 @@\n-1\n+one\n@@ -9,1 +9,1 @@\n-missing\n+x\n",
       R"(Failed to apply patch: Could not find line to remove: "missing" near line 9)"},
      // Both lines exist, but not next to each other as the hunk says.
      {"@@ -1,2 +1,0 @@\n-1\n-3\n",
       R"(Failed to apply patch: Could not find line to remove: "1" near line 1)"},
      {"@@ -1,1 +1,1 @@\n-tab\there\n+x\n",
       R"(Failed to apply patch: Could not find line to remove: "tab\there" near line 1)"},
  };
  for (const Case& c : cases) {
    fs::path p = put("f.txt", before);
    EXPECT_EQ(patch(c.diff), ToolOutput::failure(c.message)) << c.diff;
    EXPECT_EQ(slurp(p), before) << c.diff;
  }
}

// Each case fails at parsing, so the file stays "a\n".
TEST_F(PatchToolTest, MalformedDiffs) {
  struct Case {
    std::string diff;
    std::string message;
  };
  // In order: no header at all; lines that look like a diff but have no "@@"; no closing "@@"; an
  // old range not starting with '-'; "@@@@" with an empty range; a non-digit start; an empty
  // start; a lone '+'; a start too large for size_t; and a bad header after a good hunk, which
  // still fails the whole diff.
  const Case cases[] = {
      {"", "Failed to parse diff: No @@ hunk headers found in diff"},
      {"--- a\n+++ b\n-x\n+y\n", "Failed to parse diff: No @@ hunk headers found in diff"},
      {"@@ -1,2 +1,2\n-a\n", "Failed to parse diff: Invalid hunk header: @@ -1,2 +1,2"},
      {"@@ 1,2 +1,2 @@\n-a\n",
       "Failed to parse diff: Invalid old range in hunk header: @@ 1,2 +1,2 @@"},
      {"@@@@\n-a\n", "Failed to parse diff: Invalid old range in hunk header: @@@@"},
      {"@@ -x,2 +1,2 @@\n-a\n",
       "Failed to parse diff: Invalid old start line in hunk header: @@ -x,2 +1,2 @@"},
      {"@@ -,2 +1,2 @@\n-a\n",
       "Failed to parse diff: Invalid old start line in hunk header: @@ -,2 +1,2 @@"},
      {"@@ -+ +1 @@\n-a\n",
       "Failed to parse diff: Invalid old start line in hunk header: @@ -+ +1 @@"},
      {"@@ -99999999999999999999999 +1 @@\n",
       "Failed to parse diff: Invalid old start line in hunk header: @@ -99999999999999999999999 "
       "+1 @@"},
      // Parsing stops at the first bad header, even after good hunks.
      {"@@ -1 +1 @@\n-a\n+b\n@@ nonsense\n",
       "Failed to parse diff: Invalid hunk header: @@ nonsense"},
  };
  for (const Case& c : cases) {
    fs::path p = put("f.txt", "a\n");
    EXPECT_EQ(patch(c.diff), ToolOutput::failure(c.message)) << c.diff;
    EXPECT_EQ(slurp(p), "a\n");
  }
}

// Arguments are passed as raw JSON text here, so wrong types can be sent.
TEST_F(PatchToolTest, ErrorTexts) {
  std::ofstream(outside() / "o.txt") << "a\n";
  // A lone 0x80 byte is not valid UTF-8, so reading this file fails.
  put("bin.dat", std::string("\x80", 1));
  const std::string diff = R"("diff":"@@ -1 +1 @@\n-a\n+b\n")";
  struct Case {
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {R"({})", "file_path parameter is required"},
      {"{" + diff + "}", "file_path parameter is required"},
      {R"({"file_path":"f.txt"})", "diff parameter is required"},
      {R"({"file_path":"f.txt","diff":["x"]})", "diff parameter is required"},
      {R"({"file_path":"missing.txt",)" + diff + "}",
       "Failed to resolve path: Failed to resolve path: No such file or directory (os error 2)"},
      {R"({"file_path":"../outside/o.txt",)" + diff + "}",
       "Failed to resolve path: Path escapes workspace: ../outside/o.txt"},
      {R"({"file_path":"bin.dat",)" + diff + "}",
       "Failed to read file " + (ws() / "bin.dat").string() +
           ": stream did not contain valid UTF-8"},
  };
  put("f.txt", "a\n");
  for (const Case& c : cases) {
    EXPECT_EQ(call(tool_, c.args), ToolOutput::failure(c.expected)) << c.args;
  }
  // The file outside the workspace is unchanged after the escape attempt.
  EXPECT_EQ(slurp(outside() / "o.txt"), "a\n");
}

}  // namespace
}  // namespace ovrin::code
