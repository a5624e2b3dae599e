/*
 * Tests ToolCommand against an executor whose registry holds scripted write, read and bash tools.
 * It covers how results become queue JSON, how executor errors and boundary refusals surface as
 * command errors, how the skill filter refuses a call, and what type, payload and lane a command
 * reports.
 */
#include "core/tools/tool_command.hpp"

#include <gtest/gtest.h>

#include "core/tools/tool_test_support.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using testing::scripted;

class ToolCommandTest : public ::testing::Test {
 protected:
  // Each tool answers with one fixed outcome: write succeeds with metadata, read fails as an
  // output, and bash fails as an error. Together they reach each path through execute.
  void SetUp() override {
    executor = ToolExecutor::create(w.str());
    executor->registry()->register_builtin(scripted(
        "write", ToolOutput::ok("wrote").with_metadata(json::Value::object({{"lines", 3}}))));
    executor->registry()->register_builtin(scripted("read", ToolOutput::failure("no such file")));
    executor->registry()->register_builtin(
        scripted("bash", unexpected(GeneralError("spawn failed"))));
  }
  // Builds a command with a fresh context over the same workspace and the shared executor; no
  // result sink is given.
  ToolCommand command(std::string tool, json::Value args, SkillToolFilter filter = {}) {
    return ToolCommand(ToolContext::create(w.str()), std::move(tool), std::move(args), executor,
                       std::move(filter));
  }

  testing::Workspace w;
  std::shared_ptr<ToolExecutor> executor;
};

TEST_F(ToolCommandTest, ResultsAsJson) {
  struct Case {
    const char* tool;
    json::Value expected;
  };
  // Write's metadata gains file_path "a.txt" beside its own "lines", because tagging merges into
  // the existing object. Read's failure gives exit code 1 and null metadata. An unregistered tool
  // yields an "Unknown tool" output rather than an error.
  const Case cases[] = {
      {"write", json::Value::object(
                    {{"output", "wrote"},
                     {"exit_code", 0},
                     {"metadata", json::Value::object({{"file_path", "a.txt"}, {"lines", 3}})}})},
      {"read",
       json::Value::object({{"output", "no such file"}, {"exit_code", 1}, {"metadata", nullptr}})},
      {"missing",
       json::Value::object(
           {{"output", "Unknown tool: missing"}, {"exit_code", 1}, {"metadata", nullptr}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    ToolCommand cmd = command(c.tool, json::Value::object({{"file_path", "a.txt"}}));
    auto out = rt::testing::run(cmd.execute());
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.expected);
  }
  // The executor's steps ran: the write was snapshotted first.
  EXPECT_EQ(executor->snapshots()->count("a.txt"), 1u);
}

TEST_F(ToolCommandTest, FailuresAreCommandErrors) {
  ToolCommand failing = command("bash", json::Value::object({{"command", "x"}}));
  EXPECT_EQ(rt::testing::run(failing.execute()).error().message(), "spawn failed");
  // /etc/passwd lies outside the workspace, so the executor refuses the write as a command error
  // rather than as an output.
  ToolCommand escaping = command("write", json::Value::object({{"file_path", "/etc/passwd"}}));
  EXPECT_TRUE(rt::testing::run(escaping.execute())
                  .error()
                  .message()
                  .starts_with("Workspace boundary violation: tool 'write'"));
}

TEST_F(ToolCommandTest, SkillRestriction) {
  auto only_read = [](std::string_view tool) { return tool == "read"; };
  ToolCommand refused = command("bash", json::Value::object(), only_read);
  EXPECT_EQ(rt::testing::run(refused.execute()).error().message(),
            "Tool 'bash' is not allowed by any active skill. Active skills restrict tools to "
            "their allowed-tools lists.");
  ToolCommand allowed = command("read", json::Value::object(), only_read);
  EXPECT_TRUE(rt::testing::run(allowed.execute()).has_value());
  // With no filter every tool passes, so bash reaches its scripted spawn failure.
  ToolCommand unrestricted = command("bash", json::Value::object({{"command", "x"}}));
  EXPECT_EQ(rt::testing::run(unrestricted.execute()).error().message(), "spawn failed");
}

TEST_F(ToolCommandTest, TypePayloadAndLane) {
  json::Value args = json::Value::object({{"pattern", "TODO"}});
  ToolCommand grep = command("grep", args);
  EXPECT_EQ(grep.command_type(), "grep");
  EXPECT_EQ(grep.payload(), args);
  EXPECT_EQ(grep.lane(), SessionLane::Query);
  EXPECT_EQ(command("write", args).lane(), SessionLane::Execute);

  // A command that overrides only execute and command_type gets the base payload, an empty object.
  struct Base final : SessionCommand {
    rt::Task<Result<json::Value, GeneralError>> execute() override { co_return json::Value(); }
    std::string command_type() const override { return "python"; }
  };
  EXPECT_EQ(Base().payload(), json::Value::object());
}

}  // namespace
}  // namespace ovrin::code
