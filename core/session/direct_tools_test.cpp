/*
 * Tests DirectTools, which wraps a ToolExecutor bound to one workspace and offers file reads,
 * glob, grep, tools called by name and bash. Each test builds a Fixture that lays out the
 * workspace and a file beside it. It then creates the executor, optionally with a guard permission
 * policy, and wraps it in DirectTools, optionally with a DefaultSecurityProvider that masks
 * secrets. The tests draw a line between two kinds of outcome. Boundary escapes and guard denials
 * come back as errors. Tool failures such as a missing file or an unknown tool come back as
 * ordinary output.
 */
#include "core/session/direct_tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/agent/loop_test_support.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using rt::testing::run;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Reads the whole file as bytes, so the tests can check what a write did or did not change on
// disk.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A workspace "ws" with two text files, and a secret file beside it, outside the workspace.
struct Fixture {
  testing::Workspace ws;
  std::shared_ptr<ToolExecutor> executor;

  // The outside file sits at the tree root, one level above the workspace, so "../outside.txt"
  // seen from the workspace reaches it.
  explicit Fixture(PermissionCheckerHandle guard = nullptr) {
    ws.tree.file("ws/a.txt", "alpha line\nmail alice@example.com\n");
    ws.tree.file("ws/sub/b.txt", "beta line\n");
    ws.tree.file("outside.txt", "not yours\n");
    ToolExecutorOptions options;
    options.guard_policy = std::move(guard);
    executor = ToolExecutor::create(ws.str(), std::move(options));
  }
  // Each call wraps the same shared executor, so its snapshots and registry are common to every
  // DirectTools a test makes.
  DirectTools tools(bool redact = false) const {
    return DirectTools(executor, redact ? std::make_shared<DefaultSecurityProvider>() : nullptr);
  }
  std::string outside() const { return (ws.tree / "outside.txt").string(); }
};

// Lines split on '\n', and a '\r' right before the '\n' is dropped. Empty lines are skipped, but
// whitespace-only lines are kept. For example, "a\n\n\r\n\nb" yields "a", "", "" (the CRLF line),
// "", "b", which reduces to {"a","b"}, while "a\rb\n" keeps its inner '\r'.
TEST(NonEmptyLines, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V expected;
  };
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\n\r\n\nb", {"a", "b"}},
      {"  \n\t\n", {"  ", "\t"}},
      {"a\rb\n", {"a\rb"}},
      {"x.txt\n\n1 file(s) found", {"x.txt", "1 file(s) found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(non_empty_lines(c.text), c.expected);
  }
}

TEST(DirectTools, ReadFileInsideTheWorkspace) {
  Fixture f;
  // A relative path is resolved against the workspace root, and the text comes back unredacted
  // because no provider is given.
  auto got = run(f.tools().read_file("a.txt"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_THAT(*got, HasSubstr("alpha line"));
  EXPECT_THAT(*got, HasSubstr("alice@example.com"));

  // A missing file is the tool's failure text, not an error.
  auto missing = run(f.tools().read_file("nope.txt"));
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_THAT(*missing, HasSubstr("No such file"));
}

// Paths that leave the workspace, for each path-taking operation.
TEST(DirectTools, PathsOutsideTheWorkspaceAreRefused) {
  Fixture f;
  DirectTools tools = f.tools();
  // Each Case holds a result that was already produced, since every operation runs while the array
  // is initialised, before any check.
  struct Case {
    const char* name;
    Result<std::string, CodeError> got;
    const char* tool;
  };
  json::Value write_args = json::Value::object();
  write_args.insert("file_path", f.outside());
  write_args.insert("content", "overwritten");
  // Adapts a by-name tool result to plain text, so all four operations share one Case type.
  auto as_text = [](Result<DirectToolResult, CodeError> r) -> Result<std::string, CodeError> {
    if (!r) return unexpected(std::move(r).error());
    return r->output;
  };
  // Joins the glob lines with '|', so an unexpected success prints all of them in the failure
  // message.
  auto as_joined =
      [](Result<std::vector<std::string>, CodeError> r) -> Result<std::string, CodeError> {
    if (!r) return unexpected(std::move(r).error());
    return fmt::format("{}", fmt::join(*r, "|"));
  };
  Case cases[] = {
      {"read absolute", run(tools.read_file(f.outside())), "read"},
      {"read relative", run(tools.read_file("../outside.txt")), "read"},
      {"glob pattern", as_joined(run(tools.glob("../*.txt"))), "glob"},
      {"tool write", as_text(run(tools.tool("write", write_args))), "write"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed `*c.got` is only evaluated when the assertion fails, that is when a value is
    // present.
    ASSERT_FALSE(c.got) << *c.got;
    EXPECT_EQ(c.got.error().kind(), CodeError::Kind::Internal);
    // The message names the underlying tool, so read_file reports 'read' and glob reports 'glob'.
    EXPECT_THAT(c.got.error().to_string(),
                StartsWith(fmt::format("Workspace boundary violation: tool '{}'", c.tool)));
  }
  // The refused write must have left the outside file untouched.
  EXPECT_EQ(read_text(f.outside()), "not yours\n");
}

TEST(DirectTools, GlobListsMatchesThenTheCount) {
  Fixture f;
  auto two = run(f.tools().glob("**/*.txt"));
  ASSERT_TRUE(two) << two.error().to_string();
  // Matches are workspace-relative, listed before a final count line; two matches give "2 file(s)
  // found" as the third entry.
  EXPECT_EQ(*two, (std::vector<std::string>{"a.txt", "sub/b.txt", "2 file(s) found"}));

  auto none = run(f.tools().glob("*.zz"));
  ASSERT_TRUE(none);
  // With no match, the result is a single message line with no count line.
  EXPECT_EQ(*none, std::vector<std::string>{"No files found matching pattern: *.zz"});
}

TEST(DirectTools, GrepSearchesTheWorkspace) {
  Fixture f;
  auto got = run(f.tools().grep("beta"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_THAT(*got, HasSubstr("b.txt"));
  // Only matching files are reported, so a.txt, which has no "beta", does not appear.
  EXPECT_THAT(*got, Not(HasSubstr("alpha")));
}

TEST(DirectTools, ToolByNameKeepsNameOutputAndExitCode) {
  Fixture f;
  DirectTools tools = f.tools();
  auto unknown = run(tools.tool("nope", json::Value::object()));
  ASSERT_TRUE(unknown);
  // An unknown name is not an error: it yields a result with that name, a message and exit code 1.
  EXPECT_EQ(*unknown, (DirectToolResult{"nope", "Unknown tool: nope", 1}));

  json::Value args = json::Value::object();
  args.insert("file_path", "new.txt");
  args.insert("content", "fresh");
  auto wrote = run(tools.tool("write", args));
  ASSERT_TRUE(wrote) << wrote.error().to_string();
  EXPECT_EQ(wrote->name, "write");
  EXPECT_EQ(wrote->exit_code, 0);
  EXPECT_EQ(read_text(f.ws.ws / "new.txt"), "fresh");
  // The executor took exactly one snapshot of the file it created.
  EXPECT_EQ(f.executor->snapshots()->count("new.txt"), 1u);

  json::Value bad = json::Value::object();
  bad.insert("file_path", "missing.txt");
  auto failed = run(tools.tool("read", bad));
  ASSERT_TRUE(failed);
  // A failing tool still gives a successful Result; the failure shows only as exit code 1.
  EXPECT_EQ(failed->exit_code, 1);
}

TEST(DirectTools, GuardDenialIsAnErrorAndNothingRuns) {
  // The fake policy allows everything except "write", which it denies.
  Fixture f(std::make_shared<testing::FakePermissions>(
      PermissionDecision::Allow,
      std::map<std::string, PermissionDecision>{{"write", PermissionDecision::Deny}}));
  json::Value args = json::Value::object();
  args.insert("file_path", "new.txt");
  args.insert("content", "fresh");
  auto got = run(f.tools().tool("write", args));
  // Unlike a tool failure, a guard denial is an error Result, and the write never runs, so the
  // file is not created.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "Defense-in-depth: Tool 'write' is blocked by guard permission policy");
  EXPECT_FALSE(std::filesystem::exists(f.ws.ws / "new.txt"));
}

TEST(DirectTools, OutputsAndErrorsAreRedactedWithAProvider) {
  Fixture f;
  // Without a provider, the email address in a.txt comes through as it is.
  auto plain = run(f.tools(false).read_file("a.txt"));
  ASSERT_TRUE(plain);
  EXPECT_THAT(*plain, HasSubstr("alice@example.com"));

  DirectTools tools = f.tools(true);
  auto read = run(tools.read_file("a.txt"));
  ASSERT_TRUE(read);
  EXPECT_THAT(*read, HasSubstr("[REDACTED:EMAIL]"));
  EXPECT_THAT(*read, Not(HasSubstr("alice@example.com")));

  auto grep = run(tools.grep("mail"));
  ASSERT_TRUE(grep);
  EXPECT_THAT(*grep, HasSubstr("[REDACTED:EMAIL]"));
  EXPECT_THAT(*grep, Not(HasSubstr("alice@example.com")));

  json::Value args = json::Value::object();
  args.insert("file_path", "a.txt");
  auto by_name = run(tools.tool("read", args));
  ASSERT_TRUE(by_name);
  EXPECT_THAT(by_name->output, Not(HasSubstr("alice@example.com")));

  // The refusal quotes the path, which is masked too.
  auto refused = run(tools.read_file("/tmp/bob@example.com/x.txt"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("[REDACTED:EMAIL]"));
  EXPECT_THAT(refused.error().to_string(), Not(HasSubstr("bob@example.com")));
}

TEST(DirectTools, BashRunsInTheGivenContext) {
  Fixture f;
  // pwd prints the canonical path, so the check compares against ws.canonical(). Stderr is part of
  // the output, and exit 3 still gives a successful Result.
  auto got = run(f.tools().bash("pwd; echo oops >&2; exit 3", ToolContext::create(f.ws.str())));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_THAT(*got, HasSubstr(f.ws.canonical().string()));
  EXPECT_THAT(*got, HasSubstr("oops"));
}

}  // namespace
}  // namespace ovrin::code
