/*
 * Runs a goal through a three-member team for the length of one tool call. execute parses the
 * arguments, builds a Team with a fresh id and a lead, a worker and a reviewer, and binds each
 * member to a SubAgentExecutor of its own agent type. It then runs the team until it is done,
 * stopping early if the calling run is cancelled, and writes the done and rejected tasks as a text
 * report. A SubAgentExecutor keeps a copy of the calling ToolContext, and each prompt it receives
 * becomes a separate sub-agent run through the task executor handle.
 */
#include "core/tools/builtin/run_team.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/tools/schema.hpp"
#include "platform/base/uuid.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/cancel.hpp"

namespace ovrin::code {

// Each prompt is a new sub-agent run with this member's agent type and step limit. Only a failure
// of run_subagent itself becomes an error; otherwise the run's output text is returned.
rt::Task<Result<std::string, CodeError>> SubAgentExecutor::execute(std::string prompt) const {
  TaskParams params;
  params.agent = agent_;
  params.description = "team-member";
  params.prompt = std::move(prompt);
  params.max_steps = max_steps_;
  params.permissive = true;
  Result<TaskResult, GeneralError> ran =
      co_await executor_->run_subagent(std::move(params), parent_);
  if (!ran) co_return unexpected(CodeError::internal(std::move(ran).error()));
  co_return std::move(ran->output);
}

std::string RunTeamTool::description() const {
  return "Run a complex goal through a Lead\u2192Worker\u2192Reviewer team. The Lead decomposes "
         "the goal into tasks, Workers execute them concurrently, and the Reviewer approves or "
         "rejects results (with rejected tasks retried). Use when: the goal has an unknown "
         "number of subtasks, results need quality verification, or tasks may need retry with "
         "feedback.";
}

json::Value RunTeamTool::parameters() const {
  // Each agent field's schema also carries a "default" of "general".
  auto agent_property = [](std::string_view member) {
    json::Value p = schema_property(
        "string", fmt::format("Optional. Agent type for the {} member. Default: general.", member));
    p.insert("default", "general");
    return p;
  };
  json::Value example = json::Value::object(
      {{"goal", "Fix the failing integration test and explain the root cause."},
       {"lead_agent", "general"},
       {"worker_agent", "explore"},
       {"reviewer_agent", "general"},
       {"max_steps", 6}});
  return tool_schema(
      {{"goal", schema_property("string",
                                "Required. Goal for the team to accomplish. The Lead decomposes "
                                "it into tasks, Workers execute them, and the Reviewer approves "
                                "results.")},
       {"lead_agent", agent_property("Lead")},
       {"worker_agent", agent_property("Worker")},
       {"reviewer_agent", agent_property("Reviewer")},
       {"max_steps", schema_property("integer", "Optional. Maximum steps per team member agent.")}},
      {"goal"}, {std::move(example)});
}

rt::Task<Result<ToolOutput, GeneralError>> RunTeamTool::execute(const json::Value& args,
                                                                const ToolContext& ctx) const {
  // Bad arguments come back as an error Result, not as a failed ToolOutput.
  Result<RunTeamParams, json::Error> params = json::from_value<RunTeamParams>(args);
  if (!params) {
    co_return unexpected(
        GeneralError("Invalid run_team parameters", GeneralError(params.error().to_string())));
  }
  // A new uuid per call gives every run its own team, built with the default TeamConfig.
  Team team("team-" + uuid_v4(), TeamConfig{});
  team.add_member("lead", TeamRole::Lead);
  team.add_member("worker", TeamRole::Worker);
  team.add_member("reviewer", TeamRole::Reviewer);
  // The runner owns the team from here on. The member names added above must match those passed to
  // bind_session below.
  TeamRunner runner(std::move(team));
  const std::pair<const char*, const std::string*> members[] = {
      {"lead", &params->lead_agent},
      {"worker", &params->worker_agent},
      {"reviewer", &params->reviewer_agent}};
  for (const auto& [member, agent] : members) {
    // ctx is copied into each executor, because the constructor takes ToolContext by value.
    auto executor = std::make_shared<SubAgentExecutor>(*agent, params->max_steps, launcher(), ctx);
    Result<void, CodeError> bound = runner.bind_session(member, std::move(executor));
    if (!bound) {
      co_return unexpected(GeneralError(fmt::format("Failed to bind {} session", member),
                                        to_general_error(bound.error())));
    }
  }
  Result<TeamRunResult, CodeError> result = unexpected(CodeError::internal(GeneralError()));
  if (ctx.cancel) {
    // Members' runs end with the calling run, but the team would go on polling its board and
    // asking members who can no longer answer; it stops with the run, taking its workers along.
    auto ran = co_await rt::until_cancelled(*ctx.cancel, runner.run_until_done(params->goal));
    // until_cancelled gives an empty result when the cancel fires first.
    if (!ran) {
      co_return unexpected(
          GeneralError("Team run failed", GeneralError("the calling run was cancelled")));
    }
    result = std::move(*ran);
  } else {
    // With no cancel token, the team runs until done on its own.
    result = co_await runner.run_until_done(params->goal);
  }
  if (!result) {
    co_return unexpected(GeneralError("Team run failed", to_general_error(result.error())));
  }
  // For example: "Team run complete. Done: 2, Rejected: 1, Rounds: 3" followed by a blank line.
  std::string content =
      fmt::format("Team run complete. Done: {}, Rejected: {}, Rounds: {}\n\n",
                  result->done_tasks.size(), result->rejected_tasks.size(), result->rounds);
  for (const TeamTask& task : result->done_tasks) {
    // A done task with no result text shows "(no result)".
    content += fmt::format("[DONE] {}\n  Result: {}\n\n", task.description,
                           task.result.value_or("(no result)"));
  }
  // Rejected tasks list only their description.
  for (const TeamTask& task : result->rejected_tasks)
    content += fmt::format("[REJECTED] {}\n\n", task.description);
  co_return ToolOutput::ok(std::move(content));
}

}  // namespace ovrin::code
