/*
 * Implements the "task" tool and registers it with the parallel and team tools on one shared
 * executor. execute parses the arguments into TaskParams and passes them to the launcher's
 * run_subagent. A foreground call awaits the run and turns its TaskResult into the tool's output.
 * A background call first checks the agent name, then copies the caller's context without its
 * cancel token and run events, and spawns a detached coroutine that only logs a failure.
 * parameters() builds the JSON schema, with its defaults and two examples, that callers see.
 */
#include "core/tools/builtin/task.hpp"

#include <memory>
#include <utility>

#include "core/tools/builtin/parallel_task.hpp"
#include "core/tools/builtin/run_team.hpp"
#include "core/tools/schema.hpp"
#include "platform/base/uuid.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {

namespace {

// Returns the schema property with a "default" key added; used for the boolean flags whose default
// is false.
json::Value with_default(json::Value property, json::Value value) {
  property.insert("default", std::move(value));
  return property;
}

// Detached body of a background task: nothing awaits it, so its outcome cannot reach the caller. A
// failed run is logged under the id the caller was given, and a successful TaskResult is dropped
// here.
rt::Task<void> run_in_background(TaskExecutorHandle executor, TaskParams params,
                                 ToolContext parent, std::string background_id) {
  Result<TaskResult, GeneralError> ran =
      co_await executor->run_subagent(std::move(params), std::move(parent));
  if (!ran) {
    OVRIN_ERROR(kTaskLogTarget, "Background task {} failed: {}", background_id,
                ran.error().message());
  }
}

}  // namespace

std::string TaskTool::description() const {
  return "Delegate a task to a specialized subagent. Built-in agents: explore (read-only "
         "codebase search), general (full access multi-step), plan (read-only planning). Custom "
         "agents from agent_dirs are also available.";
}

json::Value TaskTool::parameters() const {
  json::Value explore = json::Value::object(
      {{"agent", "explore"},
       {"description", "Find Rust files"},
       {"prompt", "Search the workspace for Rust files and summarize the layout."}});
  json::Value general = json::Value::object(
      {{"agent", "general"},
       {"description", "Investigate test failure"},
       {"prompt", "Inspect the failing tests and explain the root cause."},
       {"max_steps", 6},
       {"permissive", true}});
  // Only agent, description and prompt are required. background and permissive advertise false as
  // their default, and max_steps has none. The two examples show a minimal call and a call using
  // the optional fields.
  return tool_schema(
      {{"agent", schema_property("string",
                                 "Required. Canonical agent type to use (for example: explore, "
                                 "general, plan). Always provide this exact field name: 'agent'.")},
       {"description",
        schema_property("string",
                        "Required. Short task label for display and tracking. Always provide "
                        "this exact field name: 'description'.")},
       {"prompt", schema_property("string",
                                  "Required. Detailed instruction for the delegated subagent. "
                                  "Always provide this exact field name: 'prompt'.")},
       {"background",
        with_default(schema_property("boolean",
                                     "Optional. Run the task in the background. Default: false."),
                     false)},
       {"max_steps",
        schema_property("integer", "Optional. Maximum number of steps for this task.")},
       {"permissive",
        with_default(schema_property(
                         "boolean",
                         "Optional. Allow tool execution without confirmation. Default: false."),
                     false)}},
      {"agent", "description", "prompt"}, {std::move(explore), std::move(general)});
}

rt::Task<Result<ToolOutput, GeneralError>> TaskTool::execute(const json::Value& args,
                                                            const ToolContext& ctx) const {
  // Bad arguments give an error Result rather than a failed ToolOutput. The parser's error is kept
  // as the cause, so the long form names the problem, such as a missing field.
  Result<TaskParams, json::Error> params = json::from_value<TaskParams>(args);
  if (!params) {
    co_return unexpected(
        GeneralError("Invalid task parameters", GeneralError(params.error().to_string())));
  }
  if (params->background) {
    // Checked up front because once the run is spawned, an unknown-agent error could only reach
    // the log. In the foreground, run_subagent reports it itself.
    if (!launcher()->knows_agent(params->agent)) {
      co_return unexpected(
          GeneralError(fmt::format("Unknown agent type: '{}'", params->agent)));
    }
    std::string id = "task-" + uuid_v4();
    // Not the parent run's: a background run outlives it and ends with its session.
    ToolContext parent = ctx;
    parent.cancel.reset();
    parent.run_events.reset();
    // The launcher handle, params and context copy are moved into the coroutine, which owns them
    // after this call returns.
    rt::spawn(run_in_background(launcher(), std::move(*params), std::move(parent), id));
    co_return ToolOutput::ok("Task started in background. Task ID: " + id);
  }
  // The foreground run gets the caller's context unchanged, so it shares the caller's
  // cancellation. A launcher error becomes the tool's error. A run that finishes but fails still
  // yields an ok Result whose ToolOutput has success false.
  Result<TaskResult, GeneralError> ran = co_await launcher()->run_subagent(std::move(*params), ctx);
  if (!ran) co_return unexpected(std::move(ran).error());
  ToolOutput out;
  out.content = std::move(ran->output);
  out.success = ran->success;
  co_return out;
}

// The handle is copied into the first two tools and moved only into the last. The moving call must
// stay last, or a later tool would receive a moved-from handle.
void register_task_tools(ToolRegistry& registry, TaskExecutorHandle executor) {
  registry.register_builtin(std::make_shared<TaskTool>(executor));
  registry.register_builtin(std::make_shared<ParallelTaskTool>(executor));
  registry.register_builtin(std::make_shared<RunTeamTool>(std::move(executor)));
}

}  // namespace ovrin::code
