/*
 * Exercises the write tool through the shared file-tool fixture. It covers the definition and JSON
 * schema, the byte and line report and metadata of a successful write, and the creation of parent
 * directories. It also covers refusals for paths and final links that leave the workspace, and the
 * exact error texts. The last case checks that the old text comes back when a file-size limit cuts
 * a write short. Each test calls the tool with a JSON argument object, then reads the file back
 * with slurp to see what reached the disk. The last test also runs the edit and patch tools under
 * the same limit, inside a death-test child process, so the limit never reaches the rest of the
 * run.
 */
#include "core/tools/builtin/write.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/tools/builtin/edit.hpp"
#include "core/tools/builtin/files_test_support.hpp"
#include "core/tools/builtin/patch.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

// Adds one WriteTool to the file-tool fixture, and a helper that builds the {file_path, content}
// object so each test states only those two strings.
class WriteToolTest : public testing::FileToolTest {
 protected:
  ToolOutput write(const std::string& file_path, const std::string& content) {
    return call_with(tool_, json::Value::object({{"file_path", file_path}, {"content", content}}));
  }
  WriteTool tool_;
};

TEST_F(WriteToolTest, Definition) {
  EXPECT_EQ(tool_.name(), "write");
  EXPECT_EQ(tool_.description(),
            "Write content to a file. Creates the file and parent directories if they don't "
            "exist.");
  EXPECT_EQ(tool_.description().size(), 85u);
  // The schema is compared in its serialized form. Both parameters are listed as required and
  // additionalProperties is false, so the schema declares no other key as allowed; it also carries
  // one example call.
  EXPECT_EQ(json::to_string(tool_.parameters()),
            R"({"additionalProperties":false,"examples":[{"content":"hello world",)"
            R"("file_path":"notes.txt"}],"properties":{"content":{"description":"Required. Full )"
            R"(content to write to the file. Always provide this exact field name: 'content'.",)"
            R"("type":"string"},"file_path":{"description":"Required. Path to the file to )"
            R"(write. Always provide this exact field name: 'file_path'.","type":"string"}},)"
            R"("required":["file_path","content"],"type":"object"})");
}

TEST_F(WriteToolTest, NewFileReportsBytesLinesAndMetadata) {
  ToolOutput out = write("notes.txt", "hello world");
  // A new file has no previous text, so the metadata holds only "after" and "file_path". The
  // message shows the absolute workspace path, while the metadata keeps the path exactly as the
  // caller gave it.
  EXPECT_EQ(out, ToolOutput::ok("Wrote 11 bytes (1 lines) to " + (ws() / "notes.txt").string())
                     .with_metadata(json::Value::object(
                         {{"after", "hello world"}, {"file_path", "notes.txt"}})));
  EXPECT_EQ(slurp(ws() / "notes.txt"), "hello world");
}

TEST_F(WriteToolTest, ByteAndLineCounts) {
  struct Case {
    std::string content;
    int bytes;
    int lines;
  };
  // Lines are counted as the cases show: "a\nb" and "a\nb\n" both count 2, so a trailing newline
  // adds no line, while "\n" alone counts 1 and "" counts 0. Bytes are UTF-8 bytes, so "é" is 2
  // bytes and 1 line.
  const Case cases[] = {{"", 0, 0}, {"a\nb", 3, 2}, {"a\nb\n", 4, 2}, {"é", 2, 1}, {"\n", 1, 1}};
  for (const Case& c : cases) {
    // The same file is rewritten on every pass, so each case also checks that a shorter content
    // fully replaces a longer one; for example, the 1-byte "\n" follows the 2-byte "é" and must
    // read back alone.
    ToolOutput out = write("count.txt", c.content);
    EXPECT_EQ(out.content, fmt::format("Wrote {} bytes ({} lines) to {}", c.bytes, c.lines,
                                       (ws() / "count.txt").string()));
    EXPECT_EQ(slurp(ws() / "count.txt"), c.content);
  }
}

TEST_F(WriteToolTest, ReplacingAFileKeepsItsOldTextAsBefore) {
  put("a.txt", "a long old text");
  ToolOutput out = write("a.txt", "new");
  ASSERT_TRUE(out.success) << out.content;
  // Replacing an existing file adds its previous text as "before", next to "after" and
  // "file_path".
  EXPECT_EQ(out.metadata, json::Value::object({{"after", "new"},
                                               {"before", "a long old text"},
                                               {"file_path", "a.txt"}}));
  EXPECT_EQ(slurp(ws() / "a.txt"), "new");

  // A previous content that is not text is no failure; it is simply not reported.
  put("b.bin", std::string("\xFF\xFE", 2));
  ToolOutput bin = write("b.bin", "text");
  ASSERT_TRUE(bin.success) << bin.content;
  EXPECT_FALSE(bin.metadata->contains("before"));
  EXPECT_EQ(slurp(ws() / "b.bin"), "text");
}

TEST_F(WriteToolTest, CreatesNestedDirectories) {
  // Neither "a" nor "a/b" exists before the call; the message names the full nested path under the
  // workspace.
  ToolOutput out = write("a/b/c.txt", "deep");
  ASSERT_TRUE(out.success) << out.content;
  EXPECT_EQ(out.content, "Wrote 4 bytes (1 lines) to " + (ws() / "a/b/c.txt").string());
  EXPECT_EQ(slurp(ws() / "a/b/c.txt"), "deep");

  // Climbing back up inside the not yet existing part stays inside the workspace.
  ASSERT_TRUE(write("x/../y/z.txt", "z").success);
  EXPECT_EQ(slurp(ws() / "y/z.txt"), "z");

  // An absolute path inside the workspace works like a relative one.
  ASSERT_TRUE(write((ws() / "abs/f.txt").string(), "f").success);
  EXPECT_EQ(slurp(ws() / "abs/f.txt"), "f");
}

TEST_F(WriteToolTest, PathsLeavingTheWorkspaceCreateNothing) {
  // The link "out" sits in the workspace and points to the outside directory, so "out/..." paths
  // look local but land outside.
  fs::create_symlink(outside(), ws() / "out");
  const std::string escapes = "Failed to resolve path: Path escapes workspace: ";
  struct Case {
    std::string file_path;
    fs::path must_not_exist;
  };
  // Each case names something the refused call must not have created, so a refusal that had
  // already made parent directories before failing would show up here.
  const Case cases[] = {
      {"../x/y.txt", root_ / "x"},
      {"new/../../x2/y.txt", root_ / "x2"},
      {(outside() / "abs/y.txt").string(), outside() / "abs"},
      // A directory link out of the workspace is followed for the check.
      {"out/sub/y.txt", outside() / "sub"},
      {"out/y.txt", outside() / "y.txt"},
  };
  for (const Case& c : cases) {
    ToolOutput out = write(c.file_path, "data");
    // The failure text repeats the path exactly as given, not as it resolved.
    EXPECT_EQ(out, ToolOutput::failure(escapes + c.file_path)) << c.file_path;
    EXPECT_FALSE(fs::exists(c.must_not_exist)) << c.must_not_exist;
  }
}

TEST_F(WriteToolTest, FinalSymlinkOutOfTheWorkspaceIsRefused) {
  // Three final links are set up. The first points to an existing outside file, the second dangles
  // toward an outside file not yet present, and the third is a relative link chained through the
  // first. Each must be refused.
  std::ofstream(outside() / "target.txt") << "keep";
  fs::create_symlink(outside() / "target.txt", ws() / "to_target");
  fs::create_symlink(outside() / "created.txt", ws() / "dangling");
  fs::create_symlink("to_target", ws() / "chain");

  for (const char* name : {"to_target", "dangling", "chain"}) {
    ToolOutput out = write(name, "overwritten");
    EXPECT_EQ(out,
              ToolOutput::failure(std::string("Failed to resolve path: Path escapes workspace: ") +
                                  name));
  }
  // The outside file keeps its text and the dangling target is never created, so each refusal
  // happens before anything is opened for writing.
  EXPECT_EQ(slurp(outside() / "target.txt"), "keep");
  EXPECT_FALSE(fs::exists(outside() / "created.txt"));
}

TEST_F(WriteToolTest, FinalSymlinkInsideTheWorkspaceIsWrittenThrough) {
  // Two links stay inside the workspace: "alias" points to an existing file, and "dangling_inside"
  // points to a file not yet present.
  put("real.txt", "old");
  fs::create_symlink("real.txt", ws() / "alias");
  fs::create_symlink("new.txt", ws() / "dangling_inside");

  ToolOutput out = write("alias", "new");
  ASSERT_TRUE(out.success) << out.content;
  // The message names the link as given, the bytes land in its target, "before" is the target's
  // old text, and the link itself stays a link.
  EXPECT_EQ(out.content, "Wrote 3 bytes (1 lines) to " + (ws() / "alias").string());
  EXPECT_EQ((*out.metadata)["before"], json::Value("old"));
  EXPECT_EQ(slurp(ws() / "real.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(ws() / "alias"));

  // A dangling link whose target lies inside the workspace is followed, and the target is created.
  ASSERT_TRUE(write("dangling_inside", "made").success);
  EXPECT_EQ(slurp(ws() / "new.txt"), "made");
}

TEST_F(WriteToolTest, ErrorTexts) {
  // The directory and the plain file set up the "Is a directory" and "Not a directory" failures
  // below.
  fs::create_directories(ws() / "dir");
  put("file.txt", "x");
  struct Case {
    std::string args;
    std::string expected;
  };
  // Argument problems are reported before any path work. A numeric content counts as missing, and
  // a bare string instead of an object fails on file_path first. ".." and "." fail with different
  // resolver texts, and a path under an existing file fails when its parent directory is created.
  const Case cases[] = {
      {R"({})", "file_path parameter is required"},
      {R"({"content":"x"})", "file_path parameter is required"},
      {R"({"file_path":"a.txt"})", "content parameter is required"},
      {R"({"file_path":"a.txt","content":3})", "content parameter is required"},
      {R"("a.txt")", "file_path parameter is required"},
      {R"({"file_path":"dir","content":"x"})",
       "Failed to write file " + (ws() / "dir").string() + ": Is a directory (os error 21)"},
      {R"({"file_path":"..","content":"x"})",
       "Failed to resolve path: Invalid path or parent directory doesn't exist: .."},
      {R"({"file_path":".","content":"x"})", "Failed to resolve path: Path escapes workspace: ."},
      {R"({"file_path":"file.txt/inner.txt","content":"x"})",
       "Failed to create parent directories for " + (ws() / "file.txt/inner.txt").string() +
           ": Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    // call takes raw JSON text, so shapes that are not objects still reach the tool.
    ToolOutput out = call(tool_, c.args);
    EXPECT_EQ(out, ToolOutput::failure(c.expected)) << c.args;
  }
}

// A file-size limit stops each write part-way; the old text is back, in the same file with
// its mode and links, and the failure says so, also for a file larger than the limit. The
// limit is set in a child process of its own.
TEST_F(WriteToolTest, FailedWritesPutTheOldTextBack) {
  // The threadsafe style re-runs the test binary for the death test, so the child starts as a
  // fresh process instead of a fork of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Mismatches are collected as text lines instead of EXPECT failures, because a death-test
  // child's assertions do not reach the parent; only its exit code and stderr do.
  auto run_cases = [this]() -> std::string {
    std::string problems;
    auto expect = [&problems](bool ok, const std::string& what) {
      if (!ok) problems += what + "\n";
    };
    // Sizes are set around the 64 KiB limit. "small" and "binary" (9 KiB each) start below it.
    // "grown" (51 KiB plus an 11-byte head line) goes past it once edit or patch adds 20 KiB.
    // "large" (100 KiB) is above it from the start.
    std::string small(9 * 1024, 'a');
    std::string grown(51 * 1024, 'b');
    // "MARK" is the unique text the edit replaces; inserting the head afterwards moves it from
    // offset 100 to 111.
    grown.replace(100, 4, "MARK");
    const std::string head = "first line\n";
    grown.insert(0, head);
    EditTool edit;
    PatchTool patch;
    struct Case {
      const char* name;
      std::string old_text;
      std::function<ToolOutput(const fs::path&)> run;
    };
    // The write asks for 400 KiB, far past the limit, so it fails part-way through.
    auto write_big = [&](const fs::path& p) {
      return call_with(tool_, json::Value::object(
                                  {{"file_path", p.string()}, {"content", std::string(400 * 1024, 'n')}}));
    };
    auto edit_mark = [&](const fs::path& p) {
      return call_with(edit, json::Value::object({{"file_path", p.string()},
                                                  {"old_string", "MARK"},
                                                  {"new_string", std::string(20 * 1024, 'e')}}));
    };
    std::string binary(9 * 1024, '\xff');
    // Past the limit already: only what the failed write reached has to go back.
    std::string large(100 * 1024, 'l');
    large.replace(100, 4, "MARK");
    const Case cases[] = {
        {"write.txt", small, write_big},
        {"write.bin", binary, write_big},  // not text, and put back all the same
        {"write-large.txt", large, write_big},
        {"edit.txt", grown, edit_mark},
        {"edit-large.txt", large, edit_mark},
        {"patch.txt", grown,
         [&](const fs::path& p) {
           // The hunk keeps "first line" as context and adds one 20 KiB line after it, which
           // pushes the 51 KiB file over 64 KiB.
           std::string diff = "@@ -1,1 +1,2 @@\n first line\n+" + std::string(20 * 1024, 'p');
           return call_with(patch, json::Value::object({{"file_path", p.string()}, {"diff", diff}}));
         }},
    };
    // The files are made before the limit is set, which would cut the large ones.
    std::vector<struct stat> before(std::size(cases));
    // Each file gets mode 0640, a second hard link and a saved stat. A restore that made a new
    // file would then show as a changed inode, a link count below 2, or a different mode.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const fs::path p = put(cases[i].name, cases[i].old_text);
      fs::permissions(p, fs::perms(0640));
      fs::create_hard_link(p, ws() / (std::string(cases[i].name) + ".link"));
      ::stat(p.c_str(), &before[i]);
    }
    // Sets the soft and hard limit on file size to 64 KiB, for this process only.
    const struct rlimit limit = {64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const fs::path p = ws() / c.name;
      const fs::path link = ws() / (std::string(c.name) + ".link");
      ToolOutput out = c.run(p);
      // Only the patch tool's message says "patched file"; the others say "file".
      const std::string verb = std::string(c.name) == "patch.txt" ? "patched file " : "file ";
      // The expected text is the EFBIG message, followed by the statement that the old text was
      // put back.
      const std::string text = "Failed to write " + verb + p.string() +
                               ": File too large (os error 27); its old text was put back";
      expect(!out.success && out.content == text, std::string(c.name) + ": " + out.content);
      expect(slurp(p) == c.old_text && slurp(link) == c.old_text,
             std::string(c.name) + ": the old text is gone");
      struct stat after {};
      ::stat(p.c_str(), &after);
      // The file must have the same inode, still two names (itself and its ".link"), and its 0640
      // permission bits.
      expect(after.st_ino == before[i].st_ino && after.st_nlink == 2 &&
                 (after.st_mode & 07777) == 0640,
             std::string(c.name) + ": not the same file");
    }
    return problems;
  };
  auto child = [&] {
    // As the Python interpreter does: an oversized write fails instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    const std::string problems = run_cases();
    std::fputs(problems.c_str(), stderr);
    // std::_Exit runs no destructors or atexit handlers, so the child removes the test tree itself
    // before leaving.
    fs::remove_all(root_);
    std::_Exit(problems.empty() ? 0 : 1);
  };
  // The test passes only if the child exits with 0; any problem lines appear on the child's
  // stderr.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovrin::code
