/*
 * Tests EditTool through the FileToolTest fixture: the exact name, description and serialized
 * schema, then a table of replacements, then in-place writing, then error texts. Each check goes
 * through the tool's public calls against files that the fixture's helpers create in a workspace.
 */
#include "core/tools/builtin/edit.hpp"

#include <gtest/gtest.h>

#include "core/tools/builtin/file_common.hpp"
#include "core/tools/builtin/files_test_support.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

class EditToolTest : public testing::FileToolTest {
 protected:
  EditTool tool_;
};

TEST_F(EditToolTest, Definition) {
  EXPECT_EQ(tool_.name(), "edit");
  EXPECT_EQ(tool_.description(),
            "Edit a file by replacing a specific string with another. The old_string must be "
            "unique in the file unless replace_all is true.");
  // Pinning the byte length makes a change in spacing or punctuation fail even where a diff of the
  // text is hard to see.
  EXPECT_EQ(tool_.description().size(), 126u);
  // The expected JSON lists object keys alphabetically, and "replace_all" is missing from
  // "required".
  EXPECT_EQ(
      json::to_string(tool_.parameters()),
      R"({"additionalProperties":false,"examples":[{"file_path":"src/lib.rs","new_string":)"
      R"("new_value","old_string":"old_value"},{"file_path":"src/lib.rs","new_string":"bar",)"
      R"("old_string":"foo","replace_all":true}],"properties":{"file_path":{"description":)"
      R"("Required. Path to the file to edit. Always provide this exact field name: )"
      R"('file_path'.","type":"string"},"new_string":{"description":"Required. The )"
      R"(replacement string.","type":"string"},"old_string":{"description":"Required. The )"
      R"(exact string to replace. It must be unique unless replace_all=true.","type":)"
      R"("string"},"replace_all":{"description":"Optional. Replace all occurrences. )"
      R"(Default: false.","type":"boolean"}},"required":["file_path","old_string",)"
      R"("new_string"],"type":"object"})");
}

TEST_F(EditToolTest, ReplacementTable) {
  // "{}" in `message` stands for the resolved path; `after` is the file afterwards.
  struct Case {
    std::string content;
    std::string old_string;
    std::string new_string;
    // A null leaves the member out of the arguments altogether, which is different from passing
    // false.
    json::Value replace_all;  // null: not given
    bool success;
    std::string message;
    std::string after;
  };
  const std::string several =
      "old_string found 3 times in {}. Use replace_all=true to replace all occurrences, or "
      "provide a more specific string.";
  // The cases cover a unique match, several without and with replace_all, none, non-overlap
  // ("aaa"/"aa" → "ba"), no re-search ("a" → "aa"), an empty old_string (four boundaries in "abc",
  // one in an empty file), and exact matching of case and CRLF. They also check that "true" and 1
  // act as false and that an identical replacement still succeeds.
  const Case cases[] = {
      {"x = old_value;\n", "old_value", "new_value", {}, true, "Replaced 1 occurrence(s) in {}",
       "x = new_value;\n"},
      {"foo foo foo", "foo", "bar", {}, false, several, "foo foo foo"},
      {"foo foo foo", "foo", "bar", true, true, "Replaced 3 occurrence(s) in {}", "bar bar bar"},
      {"one foo", "foo", "bar", true, true, "Replaced 1 occurrence(s) in {}", "one bar"},
      {"nothing", "foo", "bar", true, false, "old_string not found in {}", "nothing"},
      {"aaa", "aa", "b", {}, true, "Replaced 1 occurrence(s) in {}", "ba"},
      {"a", "a", "aa", {}, true, "Replaced 1 occurrence(s) in {}", "aa"},
      {"abc", "", "x", {}, false,
       "old_string found 4 times in {}. Use replace_all=true to replace all occurrences, or "
       "provide a more specific string.",
       "abc"},
      {"abc", "", "x", true, true, "Replaced 4 occurrence(s) in {}", "xaxbxcx"},
      // Empty old_string counts characters, not bytes.
      {"é", "", "-", true, true, "Replaced 2 occurrence(s) in {}", "-é-"},
      {"", "", "fresh", {}, true, "Replaced 1 occurrence(s) in {}", "fresh"},
      {"Old_Value", "old_value", "x", {}, false, "old_string not found in {}", "Old_Value"},
      {"a\r\nb", "a\nb", "x", {}, false, "old_string not found in {}", "a\r\nb"},
      {"a\r\nb", "a\r\nb", "x", {}, true, "Replaced 1 occurrence(s) in {}", "x"},
      {"foo foo foo", "foo", "bar", "true", false, several, "foo foo foo"},
      {"foo foo foo", "foo", "bar", 1, false, several, "foo foo foo"},
      {"same", "same", "same", {}, true, "Replaced 1 occurrence(s) in {}", "same"},
  };
  for (const Case& c : cases) {
    // Every case writes its own content into the same f.txt, so no case depends on the one before.
    fs::path p = put("f.txt", c.content);
    json::Value a = json::Value::object(
        {{"file_path", "f.txt"}, {"old_string", c.old_string}, {"new_string", c.new_string}});
    if (!c.replace_all.is_null()) a.insert("replace_all", c.replace_all);
    ToolOutput out = call_with(tool_, a);
    std::string label = json::to_string(a) + " on " + ::testing::PrintToString(c.content);
    EXPECT_EQ(out.success, c.success) << label;
    // The message is only known at run time, hence fmt::runtime; its "{}" becomes the resolved
    // path.
    EXPECT_EQ(out.content, fmt::format(fmt::runtime(c.message), p.string())) << label;
    // The file is checked after failures as well, which proves a refused edit leaves it byte for
    // byte as it was.
    EXPECT_EQ(slurp(p), c.after) << label;
  }
}

TEST_F(EditToolTest, RewritesInPlaceEvenWhenUnchanged) {
  fs::path p = put("f.txt", "same");
  // A second hard link shares the file's data. Only an in-place write shows the new text under
  // both names, which a write to a new file renamed over the old one would not.
  fs::create_hard_link(p, ws() / "other_name");
  // Backdating by an hour lets the later comparison see a newer time even where timestamps are
  // coarse.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto before = fs::last_write_time(p);
  // The text is identical before and after, yet the write must still happen and move the time
  // forward.
  ASSERT_TRUE(call(tool_, R"({"file_path":"f.txt","old_string":"same","new_string":"same"})")
                  .success);
  EXPECT_GT(fs::last_write_time(p), before);
  ASSERT_TRUE(call(tool_, R"({"file_path":"f.txt","old_string":"same","new_string":"new"})")
                  .success);
  EXPECT_EQ(slurp(ws() / "other_name"), "new");
}

TEST_F(EditToolTest, ErrorTexts) {
  // A file beside the workspace, used to show that a path climbing out with ".." is refused and
  // that the file stays untouched.
  std::ofstream(outside() / "o.txt") << "old";
  // These bytes are not valid UTF-8, so the read fails with kNotUtf8Message before any matching.
  put("bin.dat", std::string("\xC3\x28", 2));
  struct Case {
    std::string args;
    std::string expected;
  };
  // A null old_string counts as missing, because only a JSON string is accepted. A missing file
  // fails at resolving, not at reading.
  const Case cases[] = {
      {R"({})", "file_path parameter is required"},
      {R"({"old_string":"a","new_string":"b"})", "file_path parameter is required"},
      {R"({"file_path":"f","new_string":"b"})", "old_string parameter is required"},
      {R"({"file_path":"f","old_string":null,"new_string":"b"})",
       "old_string parameter is required"},
      {R"({"file_path":"f","old_string":"a"})", "new_string parameter is required"},
      {R"({"file_path":"missing.txt","old_string":"a","new_string":"b"})",
       "Failed to resolve path: Failed to resolve path: No such file or directory (os error 2)"},
      {R"({"file_path":"../outside/o.txt","old_string":"old","new_string":"b"})",
       "Failed to resolve path: Path escapes workspace: ../outside/o.txt"},
      {R"({"file_path":"bin.dat","old_string":"a","new_string":"b"})",
       "Failed to read file " + (ws() / "bin.dat").string() + ": " +
           std::string(kNotUtf8Message)},
  };
  for (const Case& c : cases) {
    // Whole ToolOutput values are compared, so both the failure flag and the exact text must
    // match.
    EXPECT_EQ(call(tool_, c.args), ToolOutput::failure(c.expected)) << c.args;
  }
  EXPECT_EQ(slurp(outside() / "o.txt"), "old");
}

}  // namespace
}  // namespace ovrin::code
