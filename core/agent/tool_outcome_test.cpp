/*
 * Checks that from_result copies a tool's fields for zero, positive and negative exit codes and
 * sets is_error for non-zero ones. It checks that an execution error becomes the prefixed message
 * with the transient or permanent hint. It also checks that only the exact file-write names match,
 * and that path_argument accepts only a string "path" member of an object.
 */
#include "core/agent/tool_outcome.hpp"

#include <gtest/gtest.h>

namespace ovrin::code {
namespace {

TEST(ToolOutcomeTest, ResultsKeepTheirFieldsAndMarkNonZeroExitCodes) {
  // -1 is included to show that a negative exit code also counts as an error.
  for (int32_t code : {0, 1, 2, -1}) {
    ToolResult r{"t", "out", {Attachment{"img", "image/png"}}, json::Value::object({{"k", 1}}),
                 code};
    ToolCallOutcome o = ToolCallOutcome::from_result(r);
    EXPECT_EQ(o.output, "out");
    EXPECT_EQ(o.exit_code, code);
    EXPECT_EQ(o.is_error, code != 0);
    EXPECT_EQ(o.images.size(), 1u);
    EXPECT_EQ(o.metadata, json::Value::object({{"k", 1}}));
  }
}

TEST(ToolOutcomeTest, ErrorsShowTheOutermostMessageAndARetryHint) {
  struct Case {
    std::string message;
    bool transient;
  };
  // "os error 110" is transient only because it contains the marker "os error 11"; the empty
  // message matches no marker and is permanent.
  const Case cases[] = {
      {"CONNECTION REFUSED", true},       {"read: os error 110", true},
      {"Request timed out", true},        {"429 Too Many Requests", true},
      {"Resource temporarily unavailable", true},
      {"permission denied", false},       {"file not found", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_transient_error(c.message), c.transient) << c.message;
    // The inner cause contains "timeout", but every case still expects the hint chosen from the
    // outer message alone.
    GeneralError inner("deep cause timeout");
    ToolCallOutcome o = ToolCallOutcome::from_result(
        unexpected(GeneralError(c.message, inner)));
    EXPECT_EQ(o.output, "Tool execution error: " + c.message +
                            std::string(c.transient ? kTransientSuffix : kPermanentSuffix));
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_TRUE(o.is_error);
    EXPECT_FALSE(o.metadata.has_value());
  }
}

TEST(ToolOutcomeTest, FileWriteNamesAndPathArguments) {
  for (std::string_view name :
       {"edit_file", "write_file", "create_file", "append_to_file", "replace_in_file"}) {
    EXPECT_TRUE(is_file_write_tool(name)) << name;
  }
  // Near misses: a shortened name, different capitalisation, and the right name behind a prefix.
  for (std::string_view name : {"write", "edit", "patch", "Write_File", "mcp__fs__write_file"}) {
    EXPECT_FALSE(is_file_write_tool(name)) << name;
  }
  EXPECT_EQ(path_argument(json::Value::object({{"path", "a/b"}})), "a/b");
  EXPECT_EQ(path_argument(json::Value::object({{"path", 3}})), std::nullopt);
  EXPECT_EQ(path_argument(json::Value::object({{"file_path", "x"}})), std::nullopt);
  // A bare string, even one reading "path", is not an object and yields nothing.
  EXPECT_EQ(path_argument(json::Value("path")), std::nullopt);
}

}  // namespace
}  // namespace ovrin::code
