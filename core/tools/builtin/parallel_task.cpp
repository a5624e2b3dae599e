/*
 * Implements the parallel subagent tool. execute decodes the task list and starts one run_one
 * coroutine per task in a JoinSet. It gathers results as they finish, restores input order by
 * index and writes one section per task. run_one turns a failed subagent run into a failed
 * TaskResult, so one task's error does not fail the whole call. A run that ends abnormally in the
 * join set becomes a "panicked" entry.
 */
#include "core/tools/builtin/parallel_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/tools/schema.hpp"
#include "platform/base/uuid.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/join_set.hpp"

namespace ovrin::code {

namespace {

using Indexed = std::pair<std::size_t, TaskResult>;

// params and parent are taken by value, so each spawned run owns them. The agent name is copied
// before params is moved, so a failure can still name it.
rt::Task<Indexed> run_one(TaskExecutorHandle executor, TaskParams params, ToolContext parent,
                          std::size_t index) {
  std::string agent = params.agent;
  Result<TaskResult, GeneralError> ran =
      co_await executor->run_subagent(std::move(params), std::move(parent));
  if (ran) co_return Indexed{index, std::move(*ran)};
  // The failed result holds the error text, the requested agent and a fresh "task-" id, with
  // success false, and keeps its index so it sorts into its input slot.
  TaskResult failed{"Task failed: " + ran.error().message(), "", std::move(agent),
                    "task-" + uuid_v4(), false};
  co_return Indexed{index, std::move(failed)};
}

}  // namespace

std::string ParallelTaskTool::description() const {
  return "Execute multiple subagent tasks in parallel. All tasks run concurrently and results "
         "are returned when all complete. Built-in agents: explore (read-only codebase search), "
         "general (full access multi-step), plan (read-only planning). Custom agents from "
         "agent_dirs are also available.";
}

json::Value ParallelTaskTool::parameters() const {
  json::Value items = json::Value::object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"required", json::Value::array({"agent", "description", "prompt"})},
       {"properties",
        json::Value::object(
            {{"agent", schema_property("string", "Required. Canonical agent type for this task.")},
             {"description",
              schema_property("string", "Required. Short task label for display and tracking.")},
             {"prompt",
              schema_property("string",
                              "Required. Detailed instruction for the delegated subagent.")}})}});
  json::Value tasks = schema_property(
      "array",
      "List of tasks to execute in parallel. Each task runs as an independent subagent "
      "concurrently.");
  tasks.insert("minItems", 1);
  tasks.insert("items", std::move(items));
  json::Value example = json::Value::object(
      {{"tasks",
        json::Value::array(
            {json::Value::object({{"agent", "explore"},
                                  {"description", "Find Rust files"},
                                  {"prompt", "List Rust files under src/."}}),
             json::Value::object({{"agent", "explore"},
                                  {"description", "Find tests"},
                                  {"prompt", "List test files and summarize their purpose."}})})}});
  return tool_schema({{"tasks", std::move(tasks)}}, {"tasks"}, {std::move(example)});
}

rt::Task<Result<ToolOutput, GeneralError>> ParallelTaskTool::execute(
    const json::Value& args, const ToolContext& ctx) const {
  Result<ParallelTaskParams, json::Error> params = json::from_value<ParallelTaskParams>(args);
  if (!params) {
    co_return unexpected(GeneralError("Invalid parallel task parameters",
                                      GeneralError(params.error().to_string())));
  }
  // An empty list is a failed output rather than an error; the schema also asks for at least one
  // item.
  if (params->tasks.empty()) co_return ToolOutput::failure("No tasks provided");
  const std::size_t count = params->tasks.size();

  std::vector<Indexed> results;
  results.reserve(count);
  {
    // Destroying the set aborts the runs still going, so an abandoned call ends them all.
    rt::JoinSet<Indexed> running;
    for (std::size_t i = 0; i < count; ++i)
      running.spawn(run_one(launcher(), std::move(params->tasks[i]), ctx, i));
    for (;;) {
      std::optional<Result<Indexed, rt::JoinError>> next = co_await running.join_next();
      // join_next yields nothing once every spawned run has been collected.
      if (!next) break;
      if (*next) {
        results.push_back(std::move(**next));
        continue;
      }
      const std::string why = next->error().message();
      OVRIN_ERROR(kTaskLogTarget, "Parallel task panicked: {}", why);
      TaskResult panicked{"Task panicked: " + why, "", "unknown", "task-" + uuid_v4(), false};
      // A panicked run has lost its index, so it takes the largest size_t and sorts after every
      // indexed result; stable_sort keeps several of them in finishing order.
      results.emplace_back(std::numeric_limits<std::size_t>::max(), std::move(panicked));
    }
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const Indexed& a, const Indexed& b) { return a.first < b.first; });

  std::string content = fmt::format("Executed {} tasks in parallel:\n\n", count);
  std::size_t n = 0;
  for (const auto& [index, result] : results) {
    // Sections are numbered from 1 in sorted order by counting n, so panicked entries get the last
    // numbers.
    content += fmt::format("--- Task {} ({}) {} ---\n{}\n\n", ++n, result.agent,
                           result.success ? "[OK]" : "[ERR]", result.output);
  }
  co_return ToolOutput::ok(std::move(content));
}

}  // namespace ovrin::code
