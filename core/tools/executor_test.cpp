/*
 * Drives the executor with scripted tools registered over the built-ins, a fixed-answer permission
 * checker and a log capture sink. The tests check the order of the steps: guard first, then the
 * boundary only for calls with a context, then snapshot and run, with log lines around them. A
 * table test walks the boundary check through relative, absolute, not-yet-created, linked,
 * dangling, looping and glob paths. It uses a small tree with links that leave the workspace.
 * Other tests cover the batch tool under the guard, snapshot history and versions, the file path
 * tag on write results, and debug argument logging with redaction before truncation.
 */
#include "core/tools/executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/tools/builtin/batch.hpp"
#include "core/tools/tool_test_support.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;
using testing::scripted;
using testing::ScriptedTool;

// The same target as the executor's, so lines() keeps only the executor's own lines.
constexpr std::string_view kTarget = "ovrin_code_core::tools";

// Answers from a fixed map keyed by tool name; a name not in the map is allowed.
class FixedChecker final : public PermissionChecker {
 public:
  explicit FixedChecker(std::map<std::string, PermissionDecision, std::less<>> decisions)
      : decisions_(std::move(decisions)) {}
  PermissionDecision check(std::string_view tool, const json::Value&) const override {
    auto it = decisions_.find(tool);
    return it == decisions_.end() ? PermissionDecision::Allow : it->second;
  }

 private:
  std::map<std::string, PermissionDecision, std::less<>> decisions_;
};

// Turns captured events for the executor target into "LEVEL message" strings and drops all other
// targets.
std::vector<std::string> lines(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const log::Event& e : sink.events()) {
    if (e.target != kTarget) continue;
    out.push_back(std::string(log::level_name(e.level)) + " " + e.message);
  }
  return out;
}

json::Value path_args(std::string_view key, std::string_view path) {
  return json::Value::object({{key, path}});
}

class ToolExecutorTest : public ::testing::Test {
 protected:
  // Registers scripted write, read and bash as built-ins. The call counts in the tests show that
  // these, not the real tools, then run under those names.
  std::shared_ptr<ToolExecutor> make(ToolExecutorOptions options = {}) {
    auto executor = ToolExecutor::create(w.str(), std::move(options));
    for (auto& tool : {write, read, bash}) executor->registry()->register_builtin(tool);
    return executor;
  }
  ToolContext context() const { return ToolContext::create(w.str()); }

  testing::Workspace w;
  std::shared_ptr<ScriptedTool> write = scripted("write");
  std::shared_ptr<ScriptedTool> read = scripted("read");
  std::shared_ptr<ScriptedTool> bash = scripted("bash");
};

// Every built-in schema has additionalProperties false and a required array. A dynamic tool
// registered under any built-in name then leaves the built-in in place, so its description is
// never the scripted one.
TEST_F(ToolExecutorTest, CreateRegistersTheBuiltinSet) {
  auto executor = ToolExecutor::create(w.str());
  std::vector<std::string> names;
  for (const ToolDefinition& d : executor->registry()->definitions()) {
    names.push_back(d.name);
    EXPECT_EQ(d.parameters["additionalProperties"], json::Value(false)) << d.name;
    EXPECT_TRUE(d.parameters["required"].is_array()) << d.name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bash", "batch", "edit", "git_worktree", "glob",
                                             "grep", "ls", "patch", "read", "web_fetch",
                                             "web_search", "write"}));
  for (const std::string& name : names) {
    executor->register_dynamic_tool(scripted(name));
    EXPECT_NE(executor->registry()->get(name)->description(), "scripted") << name;
  }
}

TEST_F(ToolExecutorTest, BatchInvocationsMeetTheExecutorsGuard) {
  ToolExecutorOptions options;
  options.guard_policy = std::make_shared<FixedChecker>(
      std::map<std::string, PermissionDecision, std::less<>>{{"bash", PermissionDecision::Deny}});
  auto executor = make(options);
  // Two invocations: the first, bash, is denied and must never run, while read still runs. The
  // batch reports each part and exits with 1 because one part failed.
  json::Value args = json::Value::object(
      {{"invocations",
        json::Value::array(
            {json::Value::object({{"tool", "bash"}, {"args", json::Value::object()}}),
             json::Value::object({{"tool", "read"}, {"args", json::Value::object()}})})}});
  auto out = rt::testing::run(executor->execute("batch", args));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->output,
            "--- [1: bash] ---\nERROR: Defense-in-depth: Tool 'bash' is blocked by guard "
            "permission policy\n\n--- [2: read] ---\nran\n");
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(bash->call_count(), 0u);
  EXPECT_EQ(read->call_count(), 1u);
}

TEST_F(ToolExecutorTest, CreateRegistersTheBatchToolAsBuiltin) {
  auto executor = ToolExecutor::create(w.str());
  EXPECT_EQ(executor->workspace(), w.str());
  // 500 is the store's default capacity, as the header states.
  EXPECT_EQ(executor->snapshots()->max_snapshots(), 500u);
  EXPECT_FALSE(executor->guard_policy());
  ToolHandle batch = executor->registry()->get("batch");
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch, executor->batch_tool());

  // A dynamic "batch" does not replace the built-in one. Dynamic tools can be removed by name
  // prefix.
  executor->register_dynamic_tool(scripted("batch"));
  EXPECT_EQ(executor->registry()->get("batch"), batch);
  executor->register_dynamic_tool(scripted("mcp__s__t"));
  EXPECT_NE(executor->registry()->get("mcp__s__t"), nullptr);
  executor->unregister_tools_by_prefix("mcp__s__");
  EXPECT_EQ(executor->registry()->get("mcp__s__t"), nullptr);
}

TEST_F(ToolExecutorTest, GuardPolicyDeniesBeforeAnythingElse) {
  struct Case {
    PermissionDecision decision;
    bool runs;
  };
  // Each decision is tried through both entry points. Deny stops both calls with the guard text
  // and leaves no tool call, no snapshot and no log line. Ask and Allow run both calls.
  for (const Case& c : {Case{PermissionDecision::Deny, false}, Case{PermissionDecision::Ask, true},
                        Case{PermissionDecision::Allow, true}}) {
    SCOPED_TRACE(permission_decision_name(c.decision));
    write = scripted("write");
    ToolExecutorOptions options;
    options.guard_policy = std::make_shared<FixedChecker>(
        std::map<std::string, PermissionDecision, std::less<>>{{"write", c.decision}});
    auto executor = make(options);
    log::CaptureSink sink("trace");
    json::Value args = path_args("file_path", "a.txt");
    ToolContext ctx = context();
    auto direct = rt::testing::run(executor->execute("write", args));
    auto with_ctx = rt::testing::run(executor->execute_with_context("write", args, ctx));
    EXPECT_EQ(write->call_count(), c.runs ? 2u : 0u);
    // a.txt does not exist, so each of the two runs records one empty snapshot.
    EXPECT_EQ(executor->snapshots()->count("a.txt"), c.runs ? 2u : 0u);
    if (c.runs) {
      EXPECT_TRUE(direct.has_value());
      EXPECT_TRUE(with_ctx.has_value());
    } else {
      const std::string denied =
          "Defense-in-depth: Tool 'write' is blocked by guard permission policy";
      EXPECT_EQ(direct.error().message(), denied);
      EXPECT_EQ(with_ctx.error().message(), denied);
      EXPECT_TRUE(lines(sink).empty());
    }
  }
  // Without a policy nothing is blocked at this step.
  auto executor = make();
  EXPECT_TRUE(executor->check_guard_policy("bash", json::Value::object()).has_value());
}

// A row expecting failure has a non-null error field; the expected text sits beside the row in the
// table.
struct BoundaryCase {
  const char* tool;
  json::Value args;
  const char* error;  // nullptr: passes; "{ws}" stands for the workspace as the context holds it
};

class Boundary : public ::testing::Test {
 protected:
  // In the tree, "ws/out" points to the outside directory and "ws/dangling" to an outside file not
  // yet present. "ws/inner" points to "src" relatively, and "loop_a" and "loop_b" point at each
  // other.
  void SetUp() override {
    w.tree.file("ws/src/main.rs", "fn main() {}");
    w.tree.file("outside/secret.txt", "s");
    w.tree.dir("ws-other");
    w.tree.link("ws/out", (w.tree / "outside").string());
    w.tree.link("ws/dangling", (w.tree / "outside/not-yet.txt").string());
    w.tree.link("ws/inner", "src");
    w.tree.link("ws/loop_a", "loop_b");
    w.tree.link("ws/loop_b", "loop_a");
  }
  testing::Workspace w;
};

TEST_F(Boundary, Table) {
  const std::string outside = (w.tree / "outside/secret.txt").string();
  const std::string inside_abs = (w.ws / "src/main.rs").string();
  const std::string sibling = (w.tree / "ws-other/x").string();
  auto violation = [](std::string tool, std::string path) {
    return "Workspace boundary violation: tool '" + tool + "' path '" + path +
           "' escapes workspace '{ws}'";
  };
  // For example, "new/../src/x.txt" canonicalizes only "ws", appends "new", goes back up, then
  // lands in "src". "new/../../outside/x.txt" climbs above "ws" into "outside" and is refused.
  std::vector<std::pair<BoundaryCase, std::string>> cases = {
      {{"read", path_args("file_path", "src/main.rs"), nullptr}, ""},
      {{"read", path_args("file_path", inside_abs), nullptr}, ""},
      {{"read", path_args("file_path", outside), ""}, violation("read", outside)},
      {{"edit", path_args("file_path", "../outside/secret.txt"), ""},
       violation("edit", "../outside/secret.txt")},
      {{"patch", path_args("file_path", sibling), ""}, violation("patch", sibling)},
      // Not created yet: judged by the nearest existing ancestor.
      {{"write", path_args("file_path", "new/deeper/file.txt"), nullptr}, ""},
      {{"write", path_args("file_path", "new/../../outside/x.txt"), ""},
       violation("write", "new/../../outside/x.txt")},
      {{"write", path_args("file_path", "new/../src/x.txt"), nullptr}, ""},
      // Links are followed, dangling ones too.
      {{"write", path_args("file_path", "out/secret.txt"), ""},
       violation("write", "out/secret.txt")},
      {{"write", path_args("file_path", "out/new/file.txt"), ""},
       violation("write", "out/new/file.txt")},
      {{"write", path_args("file_path", "dangling"), ""}, violation("write", "dangling")},
      {{"write", path_args("file_path", "inner/new.rs"), nullptr}, ""},
      {{"write", path_args("file_path", "loop_a/x"), ""},
       "Workspace boundary check failed: cannot resolve path 'loop_a/x' for tool 'write'"},
      {{"ls", path_args("path", ".."), ""}, violation("ls", "..")},
      {{"ls", path_args("path", "src"), nullptr}, ""},
      {{"grep", path_args("path", "/"), ""}, violation("grep", "/")},
      // Glob patterns: their literal leading part, and what ".." can climb to.
      {{"glob", path_args("pattern", "**/*.rs"), nullptr}, ""},
      {{"glob", path_args("pattern", "src/*/../*.rs"), nullptr}, ""},
      {{"glob", path_args("pattern", "../*"), ""}, violation("glob", "../*")},
      {{"glob", path_args("pattern", "/etc/*"), ""}, violation("glob", "/etc/*")},
      {{"glob", path_args("pattern", "src/**/../../*"), ""}, violation("glob", "src/**/../../*")},
      {{"glob", path_args("pattern", "out/*"), ""}, violation("glob", "out/*")},
      {{"glob", json::Value::object({{"pattern", "../*.txt"}, {"path", "src"}}), nullptr}, ""},
      {{"glob", json::Value::object({{"pattern", "*"}, {"path", "../outside"}}), ""},
       violation("glob", "../outside")},
      {{"grep", json::Value::object({{"pattern", "x"}, {"glob", "*.rs"}}), nullptr}, ""},
      {{"grep", json::Value::object({{"pattern", "x"}, {"glob", "../../*.rs"}}), ""},
       violation("grep", "../../*.rs")},
      // Tools and arguments that take no path pass at once.
      {{"bash", path_args("file_path", outside), nullptr}, ""},
      {{"read", json::Value::object({{"file_path", 7}}), nullptr}, ""},
      {{"grep", path_args("pattern", "../../x"), nullptr}, ""},
  };
  ToolContext ctx = ToolContext::create(w.str());
  // "{ws}" is replaced by the workspace exactly as the context holds it, since the messages print
  // it that way.
  for (const auto& [c, expected] : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + json::to_string(c.args));
    auto r = ToolExecutor::check_workspace_boundary(c.tool, c.args, ctx);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      std::string want = expected;
      if (auto pos = want.find("{ws}"); pos != std::string::npos) {
        want.replace(pos, 4, ctx.workspace.string());
      }
      if (r.has_value()) {
        ADD_FAILURE() << "passed, expected: " << want;
      } else {
        EXPECT_EQ(r.error(), want);
      }
    }
  }
}

// A workspace that does not exist fails at canonicalization, before any path is judged.
TEST_F(Boundary, WorkspaceThatCannotBeMadeCanonical) {
  ToolContext ctx = ToolContext::create((w.tree / "gone").string());
  auto r = ToolExecutor::check_workspace_boundary("read", path_args("file_path", "a"), ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Workspace boundary check failed: cannot canonicalize workspace '" +
                           (w.tree / "gone").string() +
                           "': No such file or directory (os error 2)");
}

// execute_with_context refuses a path outside the workspace, while execute lets it through because
// it has no boundary step.
TEST_F(ToolExecutorTest, BoundaryAppliesOnlyWithAContext) {
  auto executor = make();
  const std::string outside = (w.tree / "elsewhere.txt").string();
  json::Value args = path_args("file_path", outside);
  ToolContext ctx = context();
  auto refused = rt::testing::run(executor->execute_with_context("write", args, ctx));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Workspace boundary violation: tool 'write' path '" +
                                           outside + "' escapes workspace '" +
                                           ctx.workspace.string() + "'");
  EXPECT_EQ(write->call_count(), 0u);
  // No snapshot either, because the boundary refusal comes before the snapshot step.
  EXPECT_EQ(executor->snapshots()->count(outside), 0u);

  auto direct = rt::testing::run(executor->execute("write", args));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(write->call_count(), 1u);
  // The direct run uses the registry's own context.
  EXPECT_EQ(write->contexts()[0].workspace, executor->registry()->context().workspace);
}

// Two writes to existing.txt record its text from before each write. The missing file is recorded
// as empty, and the directory fails to read, so only a warning is logged. The read is not
// snapshotted, so the store holds 3 entries.
TEST_F(ToolExecutorTest, SnapshotsTheFileBeforeItChanges) {
  w.tree.file("ws/existing.txt", "before\n");
  w.tree.dir("ws/a_dir");
  auto executor = make();
  log::CaptureSink sink("debug");
  ToolContext ctx = context();
  auto run = [&](const char* tool, const char* path) {
    json::Value args = path_args("file_path", path);
    return rt::testing::run(executor->execute_with_context(tool, args, ctx));
  };
  ASSERT_TRUE(run("write", "existing.txt").has_value());
  w.tree.file("ws/existing.txt", "after\n");
  ASSERT_TRUE(run("write", "existing.txt").has_value());
  ASSERT_TRUE(run("write", "missing.txt").has_value());
  ASSERT_TRUE(run("write", "a_dir").has_value());
  ASSERT_TRUE(run("read", "existing.txt").has_value());

  auto history = executor->snapshots()->history("existing.txt");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].content, "before\n");
  EXPECT_EQ(history[1].content, "after\n");
  EXPECT_EQ(history[0].tool_name, "write");
  auto missing = executor->snapshots()->history("missing.txt");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].content, "");
  EXPECT_EQ(executor->snapshots()->count("a_dir"), 0u);
  EXPECT_EQ(executor->snapshots()->total(), 3u);

  std::vector<std::string> got = lines(sink);
  auto has = [&](const std::string& line) {
    return std::find(got.begin(), got.end(), line) != got.end();
  };
  // Versions count per path from 0, so the second write to existing.txt is version 1.
  EXPECT_TRUE(has("DEBUG Captured file snapshot for existing.txt before write (version 0)"));
  EXPECT_TRUE(has("DEBUG Captured file snapshot for existing.txt before write (version 1)"));
  EXPECT_TRUE(has("WARN Failed to capture snapshot for a_dir: Is a directory (os error 21)"));
}

// Called directly with an absolute path outside the workspace: the patch call finds and records
// the file, and the bash call records nothing.
TEST_F(ToolExecutorTest, SnapshotFindsAnAbsolutePathToo) {
  w.tree.file("elsewhere/f.txt", "abs");
  auto executor = make();
  const std::string abs = (w.tree / "elsewhere/f.txt").string();
  executor->capture_snapshot("patch", path_args("file_path", abs));
  executor->capture_snapshot("bash", path_args("file_path", abs));
  auto history = executor->snapshots()->history(abs);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].content, "abs");
  EXPECT_EQ(history[0].tool_name, "patch");
}

// A write result is tagged with its "file_path" as given; a read result carries no metadata.
TEST_F(ToolExecutorTest, FileChangingResultsCarryTheirPath) {
  auto executor = make();
  ToolContext ctx = context();
  json::Value args = path_args("file_path", "notes/a.md");
  auto written = rt::testing::run(executor->execute_with_context("write", args, ctx));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->metadata, json::Value::object({{"file_path", "notes/a.md"}}));
  auto was_read = rt::testing::run(executor->execute_with_context("read", args, ctx));
  EXPECT_FALSE(was_read->metadata.has_value());
}

// At info, each call logs an "Executing" line and then either a completion line with its exit code
// or an ERROR line. An unknown tool completes with exit code 1 rather than failing.
TEST_F(ToolExecutorTest, LogLinesAroundACall) {
  auto executor = make();
  executor->registry()->register_tool(scripted("boom", unexpected(GeneralError("it broke"))));
  log::CaptureSink sink("info");
  ToolContext ctx = context();
  json::Value args = json::Value::object({{"command", "echo hunter2"}});
  EXPECT_TRUE(rt::testing::run(executor->execute_with_context("bash", args, ctx)).has_value());
  auto unknown = rt::testing::run(executor->execute("nope", args));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->output, "Unknown tool: nope");
  EXPECT_EQ(unknown->exit_code, 1);
  auto failed = rt::testing::run(executor->execute("boom", args));
  EXPECT_EQ(failed.error().message(), "it broke");
  EXPECT_EQ(lines(sink), (std::vector<std::string>{
                             "INFO Executing tool: bash",
                             "INFO Tool bash completed with exit_code=0",
                             "INFO Executing tool: nope",
                             "INFO Tool nope completed with exit_code=1",
                             "INFO Executing tool: boom",
                             "ERROR Tool boom failed: it broke",
                         }));
  // Above debug the arguments appear nowhere.
  for (const log::Event& e : sink.events()) {
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
  }
}

TEST_F(ToolExecutorTest, ArgumentsAtDebugAreRedactedAndCut) {
  // Masks every occurrence of the secret, not just the first.
  auto redact = [](std::string_view text) {
    std::string out(text);
    for (size_t pos; (pos = out.find("hunter2")) != std::string::npos;) {
      out.replace(pos, 7, "[REDACTED]");
    }
    return out;
  };
  ToolExecutorOptions options;
  options.redactor = redact;
  auto executor = make(options);
  auto plain = make();
  ToolContext ctx = context();
  json::Value args = json::Value::object({{"command", "login hunter2"}});
  // The secret straddles the cut point: cutting before redacting would leave "hunte".
  json::Value long_args =
      json::Value::object({{"command", std::string(283, 'x') + "hunter2" + std::string(100, 'y')}});

  log::CaptureSink sink("debug");
  ASSERT_TRUE(rt::testing::run(executor->execute_with_context("bash", args, ctx)).has_value());
  ASSERT_TRUE(rt::testing::run(executor->execute_with_context("bash", long_args, ctx)).has_value());
  ASSERT_TRUE(rt::testing::run(plain->execute_with_context("bash", args, ctx)).has_value());
  std::vector<std::string> debug;
  for (const std::string& l : lines(sink)) {
    if (l.starts_with("DEBUG Executing tool")) debug.push_back(l);
  }
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[0], R"(DEBUG Executing tool: bash with args: {"command":"login [REDACTED]"})");
  const std::string prefix = "DEBUG Executing tool: bash with args: ";
  // The serialized arguments begin with the 12 bytes {"command":", which must survive the cut.
  EXPECT_EQ(debug[1].substr(0, prefix.size() + 12), prefix + R"({"command":")");
  // Redaction lengthens the text before the 300-byte cut, and the suffix is added after it, so the
  // bound allows a few bytes of slack.
  EXPECT_LE(debug[1].size(), prefix.size() + ToolExecutor::kMaxLoggedArgsBytes + 16);
  EXPECT_TRUE(debug[1].ends_with("[truncated]"));
  // The secret occupies bytes 295 to 301 of the serialized text (12 + 283 before it). A cut at 300
  // taken before redacting would keep "hunte"; here, the masked text is cut instead.
  EXPECT_EQ(debug[1].find("hunte"), std::string::npos);
  // The 'y' bytes lie wholly past the cut.
  EXPECT_EQ(debug[1].find('y'), std::string::npos);
  // The executor without a redactor logs the arguments unmasked at debug.
  EXPECT_EQ(debug[2], R"(DEBUG Executing tool: bash with args: {"command":"login hunter2"})");
}

}  // namespace
}  // namespace ovrin::code
