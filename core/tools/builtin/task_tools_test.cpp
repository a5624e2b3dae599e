/*
 * Tests the task, parallel_task and run_team tools against a scripted launcher that answers each
 * run from its prompt and records every request it accepts. The fixture builds all three tools on
 * one launcher and one context, and call() parses the arguments and drives execute to completion.
 * The checks cover byte-exact schemas, argument errors, foreground and background runs, result
 * order when runs finish in reverse, ending runs when a parallel call is abandoned, and the team's
 * done and rejected report.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/tools/builtin/parallel_task.hpp"
#include "core/tools/builtin/run_team.hpp"
#include "core/tools/builtin/task.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/test_support.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {
namespace {

using rt::testing::eventually;
using rt::testing::run;

// Answers each run by its prompt: "sleep:N:text" waits N ms, "fail" reports a failed run,
// "hang" waits until abandoned; anything else is echoed. Knows the agents "general", "explore".
class FakeLauncher final : public TaskExecutor {
 public:
  // Only these two names are accepted; the tests use "General", "nobody" and "reviewr" to reach
  // the unknown-agent paths.
  bool knows_agent(std::string_view agent) const override {
    return agent == "general" || agent == "explore";
  }
  rt::Task<Result<TaskResult, GeneralError>> run_subagent(TaskParams params,
                                                          ToolContext parent) const override {
    // Unknown agents are refused before anything is recorded, so seen() lists only runs that
    // actually started.
    if (!knows_agent(params.agent)) {
      co_return unexpected(GeneralError("Unknown agent type: '" + params.agent + "'"));
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(params);
      parents_.push_back(parent);
    }
    // running counts runs in flight. The Leave guard's destructor also decrements it when the
    // coroutine is destroyed while suspended, which is how AbandonedParallelCallEndsItsRuns sees
    // the count fall back to 0.
    ++running;
    struct Leave {
      std::atomic<int>* n;
      ~Leave() { --*n; }
    } leave{&running};
    std::string text = params.prompt;
    // For "sleep:150:r2", the first colon found from index 6 is at index 9. The delay is substr(6,
    // 3) = "150" ms, and the remaining text is "r2".
    if (text.starts_with("sleep:")) {
      const std::size_t colon = text.find(':', 6);
      co_await rt::sleep(std::chrono::milliseconds(std::stoi(text.substr(6, colon - 6))));
      text = text.substr(colon + 1);
    }
    // The token is local and nothing cancels it, so this await ends only when the coroutine is
    // destroyed.
    if (text == "hang") {
      rt::CancellationToken never;
      co_await never.cancelled();
    }
    // A failed run is still a successful Result, with success false; the task tool turns it into
    // ToolOutput::failure.
    if (text == "fail") co_return TaskResult{"Task failed: boom", "s", params.agent, "t", false};
    // The team's lead and reviewer prompts get the replies a team needs.
    if (text.starts_with("You are the lead agent")) text = "{\"tasks\": [\"one\", \"two\"]}";
    if (text.starts_with("Review the following")) text = "APPROVED: fine";
    co_return TaskResult{text, "subagent-t", params.agent, "task-t", true};
  }
  // Returns a copy taken under the lock, so tests can poll it while background or parallel runs
  // are still recording.
  std::vector<TaskParams> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  mutable std::atomic<int> running{0};

 private:
  mutable std::mutex mu_;
  mutable std::vector<TaskParams> seen_;
  mutable std::vector<ToolContext> parents_;
};

class TaskTools : public ::testing::Test {
 protected:
  Result<ToolOutput, GeneralError> call(const Tool& tool, std::string_view args) {
    auto parsed = json::from_str<json::Value>(args);
    EXPECT_TRUE(parsed);
    return run(tool.execute(*parsed, ctx_));
  }

  // One launcher serves all three tools, so seen() and running reflect calls made through any of
  // them.
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  TaskTool task_{launcher_};
  ParallelTaskTool parallel_{launcher_};
  RunTeamTool team_{launcher_};
  ToolContext ctx_ = ToolContext::create(".");
};

// Object keys come out in sorted order, not in the order the schemas insert them, so the expected
// strings list properties alphabetically.
TEST_F(TaskTools, SchemasAreByteExact) {
  EXPECT_EQ(
      json::to_string(task_.parameters()),
      R"({"additionalProperties":false,"examples":[{"agent":"explore","description":"Find Rust files","prompt":"Search the workspace for Rust files and summarize the layout."},{"agent":"general","description":"Investigate test failure","max_steps":6,"permissive":true,"prompt":"Inspect the failing tests and explain the root cause."}],"properties":{"agent":{"description":"Required. Canonical agent type to use (for example: explore, general, plan). Always provide this exact field name: 'agent'.","type":"string"},"background":{"default":false,"description":"Optional. Run the task in the background. Default: false.","type":"boolean"},"description":{"description":"Required. Short task label for display and tracking. Always provide this exact field name: 'description'.","type":"string"},"max_steps":{"description":"Optional. Maximum number of steps for this task.","type":"integer"},"permissive":{"default":false,"description":"Optional. Allow tool execution without confirmation. Default: false.","type":"boolean"},"prompt":{"description":"Required. Detailed instruction for the delegated subagent. Always provide this exact field name: 'prompt'.","type":"string"}},"required":["agent","description","prompt"],"type":"object"})");
  EXPECT_EQ(
      json::to_string(parallel_.parameters()),
      R"({"additionalProperties":false,"examples":[{"tasks":[{"agent":"explore","description":"Find Rust files","prompt":"List Rust files under src/."},{"agent":"explore","description":"Find tests","prompt":"List test files and summarize their purpose."}]}],"properties":{"tasks":{"description":"List of tasks to execute in parallel. Each task runs as an independent subagent concurrently.","items":{"additionalProperties":false,"properties":{"agent":{"description":"Required. Canonical agent type for this task.","type":"string"},"description":{"description":"Required. Short task label for display and tracking.","type":"string"},"prompt":{"description":"Required. Detailed instruction for the delegated subagent.","type":"string"}},"required":["agent","description","prompt"],"type":"object"},"minItems":1,"type":"array"}},"required":["tasks"],"type":"object"})");
  EXPECT_EQ(
      json::to_string(team_.parameters()),
      R"({"additionalProperties":false,"examples":[{"goal":"Fix the failing integration test and explain the root cause.","lead_agent":"general","max_steps":6,"reviewer_agent":"general","worker_agent":"explore"}],"properties":{"goal":{"description":"Required. Goal for the team to accomplish. The Lead decomposes it into tasks, Workers execute them, and the Reviewer approves results.","type":"string"},"lead_agent":{"default":"general","description":"Optional. Agent type for the Lead member. Default: general.","type":"string"},"max_steps":{"description":"Optional. Maximum steps per team member agent.","type":"integer"},"reviewer_agent":{"default":"general","description":"Optional. Agent type for the Reviewer member. Default: general.","type":"string"},"worker_agent":{"default":"general","description":"Optional. Agent type for the Worker member. Default: general.","type":"string"}},"required":["goal"],"type":"object"})");
  // Pins both the wording, with its Unicode arrows, and its exact offset of 29 within the
  // description.
  EXPECT_EQ(team_.description().find("Lead\u2192Worker\u2192Reviewer team"), 29u);
}

TEST_F(TaskTools, UnreadableArgumentsNameTheTool) {
  const std::vector<std::pair<const Tool*, std::string>> cases = {
      {&task_, "Invalid task parameters"},
      {&parallel_, "Invalid parallel task parameters"},
      {&team_, "Invalid run_team parameters"},
  };
  for (const auto& [tool, message] : cases) {
    // An object lacking every required field fails parsing in each tool. Each error message names
    // its tool and keeps the parser's error as its cause.
    auto r = call(*tool, R"({"nothing": 1})");
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message(), message);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_NE(r.error().long_form().find("missing field"), std::string::npos)
        << r.error().long_form();
  }
}

TEST_F(TaskTools, TaskRunsInTheForegroundOrTheBackground) {
  auto ok = call(task_, R"({"agent":"general","description":"d","prompt":"hi","max_steps":3})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, ToolOutput::ok("hi"));
  // max_steps reaches the launcher unchanged.
  EXPECT_EQ(launcher_->seen().back().max_steps, 3u);
  auto failed = call(task_, R"({"agent":"general","description":"d","prompt":"fail"})");
  EXPECT_EQ(*failed, ToolOutput::failure("Task failed: boom"));
  // The foreground path leaves the agent check to the launcher, which compares names
  // case-sensitively.
  auto unknown = call(task_, R"({"agent":"General","description":"d","prompt":"x"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown agent type: 'General'");
  // In the background an unknown type is refused before anything starts.
  auto unknown_bg =
      call(task_, R"({"agent":"nobody","description":"d","prompt":"x","background":true})");
  ASSERT_FALSE(unknown_bg);
  EXPECT_EQ(unknown_bg.error().message(), "Unknown agent type: 'nobody'");

  // Gives the caller's context a cancel token, which the background launch drops from the context
  // it passes on.
  ctx_.cancel = rt::CancellationToken();
  auto bg = call(task_, R"({"agent":"explore","description":"d","prompt":"later","background":true})");
  ASSERT_TRUE(bg);
  EXPECT_TRUE(bg->content.starts_with("Task started in background. Task ID: task-"));
  // The extra 41 characters are "task-" (5) plus the 36-character id.
  EXPECT_EQ(bg->content.size(), std::string("Task started in background. Task ID: ").size() + 41);
  // seen() already holds the "hi" and "fail" runs. Both unknown-agent calls were refused before
  // recording, so the third entry appears only when the detached run starts.
  EXPECT_TRUE(eventually([&] { return launcher_->seen().size() == 3; }));
}

TEST_F(TaskTools, ParallelTasksReportInRequestOrder) {
  std::string args = R"({"tasks":[)";
  // Task i sleeps 5 * (32 - i) ms. Task 0 takes 160 ms and task 31 takes 5 ms, so runs finish in
  // the reverse of request order.
  for (int i = 0; i < 32; ++i) {
    // Later elements finish first.
    args += std::string(i ? "," : "") + R"({"agent":"explore","description":"d","prompt":"sleep:)" +
            std::to_string(5 * (32 - i)) + ":r" + std::to_string(i) + "\"}";
  }
  // A misspelled agent fails only its own entry. It is reported as [ERR] with a "Task failed: "
  // prefix, while the call as a whole succeeds.
  args += R"(,{"agent":"reviewr","description":"d","prompt":"x"}]})";
  auto out = call(parallel_, args);
  ASSERT_TRUE(out);
  std::string expected = "Executed 33 tasks in parallel:\n\n";
  for (int i = 0; i < 32; ++i) {
    expected += "--- Task " + std::to_string(i + 1) + " (explore) [OK] ---\nr" +
                std::to_string(i) + "\n\n";
  }
  expected += "--- Task 33 (reviewr) [ERR] ---\nTask failed: Unknown agent type: 'reviewr'\n\n";
  EXPECT_EQ(*out, ToolOutput::ok(expected));

  // An empty list gives a failed output, not an argument error.
  auto empty = call(parallel_, R"({"tasks":[]})");
  EXPECT_EQ(*empty, ToolOutput::failure("No tasks provided"));
}

TEST_F(TaskTools, AbandonedParallelCallEndsItsRuns) {
  auto parsed = json::from_str<json::Value>(
      R"({"tasks":[{"agent":"general","description":"d","prompt":"hang"},)"
      R"({"agent":"general","description":"d","prompt":"hang"}]})");
  // Spawned rather than run, so the test can abort it while both runs are parked on "hang".
  auto call = rt::spawn(parallel_.execute(*parsed, ctx_));
  ASSERT_TRUE(eventually([&] { return launcher_->running.load() == 2; }));
  call.abort();
  // Joining an aborted task gives an error instead of the tool's result.
  ASSERT_FALSE(run(call.join()));
  EXPECT_TRUE(eventually([&] { return launcher_->running.load() == 0; }));
}

TEST_F(TaskTools, RunTeamReportsDoneAndRejectedTasks) {
  // The fake lead replies with tasks "one" and "two", the workers echo them, and the reviewer
  // approves. Both tasks are therefore done, with no rework rounds.
  auto out = call(team_, R"({"goal":"ship","max_steps":4})");
  ASSERT_TRUE(out) << out.error().long_form();
  EXPECT_EQ(out->content,
            "Team run complete. Done: 2, Rejected: 0, Rounds: 0\n\n"
            "[DONE] one\n  Result: one\n\n[DONE] two\n  Result: two\n\n");
  // Every member run, whether lead, worker or reviewer, gets the team's label, permissive mode,
  // the caller's max_steps and the default agent "general".
  for (const TaskParams& p : launcher_->seen()) {
    EXPECT_EQ(p.description, "team-member");
    EXPECT_TRUE(p.permissive);
    EXPECT_EQ(p.max_steps, 4u);
    EXPECT_EQ(p.agent, "general");
  }
  // An unknown lead agent ends the team run with an error whose long form wraps the launcher's
  // message.
  auto unknown = call(team_, R"({"goal":"ship","lead_agent":"nobody"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().long_form(), "Team run failed: Unknown agent type: 'nobody'");
}

}  // namespace
}  // namespace ovrin::code
