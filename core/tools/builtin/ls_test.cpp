/*
 * Exercises LsTool in the FileToolTest fixture's workspace: the schema text, sort order and table
 * layout, size rounding at each unit boundary, links, hidden and non-ASCII names, path resolution
 * and failure messages. Expected tables use the same column widths as render. Directory and link
 * sizes are read with lstat, because they depend on the file system.
 */
#include "core/tools/builtin/ls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/tools/builtin/files_test_support.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

class LsToolTest : public testing::FileToolTest {
 protected:
  LsTool tool_;
};

// The size text of an entry that is not the subject of a test (a directory's own size depends
// on the file system).
std::string size_of(const fs::path& p) {
  struct stat st {};
  // lstat matches the listing's no-follow stat, so a link yields its own size, not its target's.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Only the B and KB forms are produced, so this agrees with size_text only below 1048576 bytes.
  if (st.st_size < 1024) return fmt::format("{}B", st.st_size);
  return fmt::format("{:.1f}KB", static_cast<double>(st.st_size) / 1024.0);
}

TEST_F(LsToolTest, Definition) {
  EXPECT_EQ(tool_.name(), "ls");
  EXPECT_EQ(tool_.description(), "List contents of a directory with file types and sizes.");
  EXPECT_EQ(json::to_string(tool_.parameters()),
            R"({"additionalProperties":false,"examples":[{},{"path":"src"}],"properties":)"
            R"({"path":{"description":"Optional. Directory path to list. Default: workspace )"
            R"(root.","type":"string"}},"required":[],"type":"object"})");
}

TEST_F(LsToolTest, DirectoriesFirstThenByLowerCaseName) {
  fs::create_directories(ws() / "src");
  put("b.txt", std::string(10, 'b'));
  put("A.md", std::string(2048, 'a'));
  ToolOutput out = call(tool_, R"({})");
  ASSERT_TRUE(out.success) << out.content;
  // "src" comes first as a directory. "A.md" precedes "b.txt" because the keys are "a.md" and
  // "b.txt", and 2048 bytes shows as "2.0KB".
  EXPECT_EQ(out.content, fmt::format("Directory: {}/.\n\n"
                                     "dir    {:>8}  src/\n"
                                     "file      2.0KB  A.md\n"
                                     "file        10B  b.txt\n"
                                     "\n3 entries\n",
                                     ws().string(), size_of(ws() / "src")));
}

TEST_F(LsToolTest, SizeTexts) {
  struct Case {
    const char* name;
    std::uintmax_t size;
    const char* text;
  };
  // The cases straddle each boundary: 1023 and 1024 switch from B to KB, 1048575 still shows in KB
  // as "1024.0KB", and 3221225472 exceeds 32 bits.
  const Case cases[] = {
      {"a0", 0, "0B"},
      {"a1023", 1023, "1023B"},
      {"a1024", 1024, "1.0KB"},
      {"a1536", 1536, "1.5KB"},
      {"a1048575", 1048575, "1024.0KB"},
      {"a1048576", 1048576, "1.0MB"},
      {"a1073741824", 1073741824, "1.0GB"},
      {"a3221225472", 3221225472, "3.0GB"},
  };
  for (const Case& c : cases) {
    fs::path p = put(c.name, "");
    fs::resize_file(p, c.size);  // sparse: no blocks written
  }
  ToolOutput out = call(tool_, R"({})");
  ASSERT_TRUE(out.success) << out.content;
  for (const Case& c : cases) {
    EXPECT_NE(out.content.find(fmt::format("file   {:>8}  {}\n", c.text, c.name)),
              std::string::npos)
        << c.name << "\n"
        << out.content;
  }
}

TEST_F(LsToolTest, LinksHiddenEntriesAndUnicodeOrder) {
  fs::create_directories(ws() / "d");
  // The relative target "d" resolves inside the workspace, but the listing does not follow it, so
  // the entry is a "link", sorted among the files.
  fs::create_directory_symlink("d", ws() / "to_dir");
  put(".hidden", "h");
  put("Émile", "e");
  put("zed", "z");
  ToolOutput out = call(tool_, R"({})");
  ASSERT_TRUE(out.success) << out.content;
  // "émile" sorts after "zed" byte by byte; the link to a directory is not a directory.
  EXPECT_EQ(out.content,
            fmt::format("Directory: {}/.\n\n"
                        "dir    {:>8}  d/\n"
                        "file         1B  .hidden\n"
                        "link   {:>8}  to_dir\n"
                        "file         1B  zed\n"
                        "file         1B  Émile\n"
                        "\n5 entries\n",
                        ws().string(), size_of(ws() / "d"), size_of(ws() / "to_dir")));
}

TEST_F(LsToolTest, PathsAndFailures) {
  fs::create_directories(ws() / "empty");
  put("file.txt", "x");
  EXPECT_EQ(call(tool_, R"({"path":"empty"})"),
            ToolOutput::ok("Directory: " + (ws() / "empty").string() +
                           "\n\n(empty directory)\n"));
  // An absolute path is shown as given; a non-string path means the workspace.
  EXPECT_EQ(call_with(tool_, json::Value::object({{"path", (ws() / "empty").string()}})).content,
            "Directory: " + (ws() / "empty").string() + "\n\n(empty directory)\n");
  // The value 5 is not a string, so the workspace root is listed.
  EXPECT_TRUE(call(tool_, R"({"path":5})").content.starts_with("Directory: " + ws().string() +
                                                                "/.\n"));
  EXPECT_EQ(call(tool_, R"({"path":"file.txt"})"),
            ToolOutput::failure("Not a directory: " + (ws() / "file.txt").string()));
  EXPECT_EQ(call(tool_, R"({"path":"missing"})"),
            ToolOutput::failure("Directory not found: " + (ws() / "missing").string()));
}

TEST_F(LsToolTest, UnreadableDirectory) {
  // Root bypasses permission bits, so the directory would still be readable.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directories(ws() / "locked");
  // The parent stays readable, so fs::status succeeds and the failure comes from opening the
  // directory in list_entries, giving "Failed to read directory".
  fs::permissions(ws() / "locked", fs::perms::none);
  ToolOutput out = call(tool_, R"({"path":"locked"})");
  // Permissions are restored before the assertion, so the fixture can remove the directory even if
  // the check fails.
  fs::permissions(ws() / "locked", fs::perms::owner_all);
  EXPECT_EQ(out, ToolOutput::failure("Failed to read directory " + (ws() / "locked").string() +
                                     ": Permission denied (os error 13)"));
}

}  // namespace
}  // namespace ovrin::code
