/*
 * Tests the tool records and the path rules: file_path tagging only on write, edit and patch,
 * schema serialisation in sorted key order, path resolution against a real temporary workspace
 * with a symlink leading out of it, and the fallback for a workspace that does not exist.
 */
#include "core/tools/tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/tools/schema.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

TEST(ToolResult, TagFilePathOnlyForFileChangingTools) {
  json::Value args = json::Value::object({{"file_path", "a.txt"}});
  for (const char* name : {"write", "edit", "patch"}) {
    ToolResult r = ToolResult::from_output(name, ToolOutput::ok("done"));
    ToolResult::tag_file_path(name, args, r);
    ASSERT_TRUE(r.metadata.has_value()) << name;
    EXPECT_EQ((*r.metadata)["file_path"], json::Value("a.txt"));
  }
  ToolResult read = ToolResult::from_output("read", ToolOutput::ok("x"));
  ToolResult::tag_file_path("read", args, read);
  EXPECT_FALSE(read.metadata.has_value());

  // A failed edit is still tagged, and the tag merges into its existing metadata rather than
  // replacing it.
  ToolResult kept = ToolResult::from_output(
      "edit", ToolOutput::failure("no").with_metadata(json::Value::object({{"n", 1}})));
  ToolResult::tag_file_path("edit", args, kept);
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_EQ(*kept.metadata, json::Value::object({{"file_path", "a.txt"}, {"n", 1}}));
}

TEST(ToolSchema, SerialisesInSortedKeyOrder) {
  json::Value schema = tool_schema({{"path", schema_property("string", "Optional. Where.")}}, {},
                                   {json::Value::object()});
  EXPECT_EQ(json::to_string(schema),
            R"({"additionalProperties":false,"examples":[{}],"properties":{"path":)"
            R"({"description":"Optional. Where.","type":"string"}},"required":[],"type":"object"})");
}

class ResolvePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes from sharing one tree.
    root_ = fs::temp_directory_path() / ("ovrin-resolve-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "ws" / "sub");
    fs::create_directories(root_ / "ws-other");
    std::ofstream(root_ / "ws" / "sub" / "f.txt") << "x";
    std::ofstream(root_ / "ws-other" / "g.txt") << "y";
    // A symlink inside the workspace points at the sibling directory, so a path can look inside
    // yet resolve outside.
    fs::create_symlink(root_ / "ws-other", root_ / "ws" / "out");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ResolvePath, AcceptsInsideAndRefusesEscapes) {
  // The trailing "." shows that create makes the workspace canonical.
  ToolContext ctx = ToolContext::create((root_ / "ws" / "." ).string());
  EXPECT_EQ(ctx.workspace, fs::canonical(root_ / "ws"));

  auto inside = ctx.resolve_path("sub/../sub/f.txt");
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_EQ(*inside, fs::canonical(root_ / "ws" / "sub" / "f.txt"));

  // A sibling whose name shares the workspace's prefix is outside.
  std::string sibling = (root_ / "ws-other" / "g.txt").string();
  // ws-other begins with the text of ws, so a plain string prefix test would accept it; it must
  // still be refused.
  EXPECT_EQ(ctx.resolve_path(sibling).error(), "Path escapes workspace: " + sibling);
  // Canonicalisation follows the link, so out/g.txt resolves into ws-other and is refused with the
  // text as given.
  EXPECT_EQ(ctx.resolve_path("out/g.txt").error(), "Path escapes workspace: out/g.txt");
  // A path that does not exist cannot be made canonical, so it fails to resolve before any
  // workspace check.
  EXPECT_EQ(ctx.resolve_path("missing").error(),
            "Failed to resolve path: No such file or directory (os error 2)");
}

TEST(ToolContext, UnresolvableWorkspaceKeptAsGiven) {
  ToolContext ctx = ToolContext::create("/no/such/ovrin/dir");
  EXPECT_EQ(ctx.workspace, fs::path("/no/such/ovrin/dir"));
  EXPECT_FALSE(ctx.sandbox);
  EXPECT_FALSE(ctx.output_sender.has_value());
  EXPECT_FALSE(ctx.search_config.has_value());
}

}  // namespace
}  // namespace ovrin::code
