/*
 * Runs a list of tool invocations concurrently and joins their outputs into one numbered report.
 * execute checks the invocations array, rejects nested batch calls and locks the weakly held
 * registry, then spawns one run_invocation task per entry. Each task checks the call gate, then
 * the permission guard, then the workspace boundary, and only then runs the tool through the
 * registry. Results are awaited in input order, so the report follows the request order whatever
 * order the tasks finish in. A single failed entry makes the whole output a failure while every
 * entry is still reported.
 */
#include "core/tools/builtin/batch.hpp"

#include <vector>

#include "core/tools/executor.hpp"
#include "core/tools/schema.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {

namespace {

// The name travels with the result so that an entry's report header can name its tool even when
// the call failed.
struct Outcome {
  std::string tool_name;
  Result<ToolResult, GeneralError> result;
};

// One invocation, owning everything it touches: an abandoned batch call leaves it running.
rt::Task<Outcome> run_invocation(json::Value invocation,
                                 std::shared_ptr<const ToolRegistry> registry,
                                 PermissionCheckerHandle guard,
                                 std::shared_ptr<const ToolCallGate> gate, ToolContext ctx,
                                 log::Span span) {
  std::string name;
  // A missing or non-string tool leaves the name empty, which becomes the "tool name is required"
  // error below.
  if (const json::Value* tool = invocation.get("tool"); tool != nullptr && tool->is_string()) {
    name = tool->as_string();
  }
  json::Value args = json::Value::object();
  // A missing args entry runs the tool with an empty object.
  if (json::Value* given = invocation.get("args"); given != nullptr) args = std::move(*given);

  if (name.empty()) co_return Outcome{name, unexpected(GeneralError("tool name is required"))};
  // The gate is consulted first, and a refusal from it becomes this entry's result without the
  // guard or the registry being reached.
  if (gate) {
    GateVerdict verdict = co_await gate->check(name, args, ctx);
    if (!verdict.allows()) co_return Outcome{name, std::move(*verdict.refusal)};
  }
  if (auto allowed = ToolExecutor::check_guard(guard.get(), name, args); !allowed) {
    co_return Outcome{name, unexpected(std::move(allowed).error())};
  }
  if (auto inside = ToolExecutor::check_workspace_boundary(name, args, ctx); !inside) {
    co_return Outcome{name, unexpected(GeneralError(std::move(inside).error()))};
  }
  Result<ToolResult, GeneralError> result =
      co_await registry->execute_with_context(name, args, ctx, std::move(span));
  co_return Outcome{std::move(name), std::move(result)};
}

// Problems with the batch arguments themselves are failure outputs the model can read, not errors.
ToolOutput refused(std::string text) { return ToolOutput::failure(std::move(text)); }

}  // namespace

// Only a weak reference to the registry is held; execute returns an error once the registry is
// gone.
BatchTool::BatchTool(std::weak_ptr<const ToolRegistry> registry,
                     PermissionCheckerHandle guard_policy)
    : registry_(std::move(registry)), guard_policy_(std::move(guard_policy)) {}

std::string BatchTool::name() const { return "batch"; }

std::string BatchTool::description() const {
  return "Execute multiple independent tool calls in parallel. Use this when you need to run "
         "several tools that don't depend on each other's results \u2014 it's faster than "
         "calling them one at a time. Each invocation specifies a tool name and its arguments.";
}

json::Value BatchTool::parameters() const {
  json::Value item_properties = json::Value::object(
      {{"tool", schema_property("string", "Required. Name of the tool to call.")},
       {"args",
        schema_property("object", "Required. Arguments to pass to the tool as a JSON object.")}});
  json::Value items = json::Value::object({{"type", "object"},
                                           {"additionalProperties", false},
                                           {"properties", std::move(item_properties)},
                                           {"required", json::Value::array({"tool", "args"})}});
  json::Value invocations = schema_property("array", "List of tool calls to execute in parallel");
  invocations.insert("minItems", 1);
  invocations.insert("items", std::move(items));
  json::Value example = json::Value::object(
      {{"invocations",
        json::Value::array(
            {json::Value::object(
                 {{"tool", "read"}, {"args", json::Value::object({{"file_path", "README.md"}})}}),
             json::Value::object(
                 {{"tool", "glob"}, {"args", json::Value::object({{"pattern", "**/*.rs"}})}})})}});
  return tool_schema({{"invocations", std::move(invocations)}}, {"invocations"},
                     {std::move(example)});
}

rt::Task<Result<ToolOutput, GeneralError>> BatchTool::execute(const json::Value& args,
                                                              const ToolContext& ctx) const {
  const json::Value* given = args.get("invocations");
  if (given == nullptr || !given->is_array()) {
    co_return refused("invocations parameter is required");
  }
  // An empty array is refused before anything runs.
  if (given->empty()) co_return refused("invocations array must not be empty");
  // A copy is taken so that each element can be moved into its task.
  json::Value::Array invocations = given->as_array();
  // The whole list is checked before any task starts, so one nested batch entry refuses the call
  // with nothing executed.
  for (const json::Value& invocation : invocations) {
    const json::Value* tool = invocation.get("tool");
    if (tool != nullptr && tool->is_string() && tool->as_string() == "batch") {
      co_return refused("nested batch calls are not allowed");
    }
  }
  // Each task receives its own strong pointer, keeping the registry alive for as long as that task
  // runs.
  std::shared_ptr<const ToolRegistry> registry = registry_.lock();
  if (!registry) co_return unexpected(GeneralError("tool registry is no longer available"));

  // Telemetry of the invocations goes to the span of the batch call itself.
  log::Span span = log::current_span();
  std::shared_ptr<const ToolCallGate> gate = ctx.call_gate;
  // The context is copied once here, and every task then receives its own copy by value.
  const ToolContext shared_ctx = ctx;
  std::vector<rt::JoinHandle<Outcome>> tasks;
  tasks.reserve(invocations.size());
  for (json::Value& invocation : invocations) {
    tasks.push_back(rt::spawn(
        run_invocation(std::move(invocation), registry, guard_policy_, gate, shared_ctx, span)));
  }

  std::string report;
  bool all_ok = true;
  for (size_t i = 0; i < tasks.size(); ++i) {
    Result<Outcome, rt::JoinError> joined = co_await tasks[i].join();
    // A task that fails to join ends the whole call with an error instead of a report.
    if (!joined) co_return unexpected(GeneralError("task panicked: " + joined.error().message()));
    Outcome& outcome = *joined;
    // Headers are numbered from 1 in request order, for example "--- [2: glob] ---".
    report += fmt::format("--- [{}: {}] ---\n", i + 1, outcome.tool_name);
    if (!outcome.result) {
      report += fmt::format("ERROR: {}\n", outcome.result.error().message());
      all_ok = false;
    } else if (outcome.result->exit_code != 0) {
      report += fmt::format("ERROR: {}\n", outcome.result->output);
      all_ok = false;
    } else {
      report += outcome.result->output;
    }
    // A blank line follows every entry, including the last.
    report += '\n';
  }
  // The report text is the same either way; only the success flag depends on whether every entry
  // succeeded.
  ToolOutput output =
      all_ok ? ToolOutput::ok(std::move(report)) : ToolOutput::failure(std::move(report));
  co_return output;
}

}  // namespace ovrin::code
