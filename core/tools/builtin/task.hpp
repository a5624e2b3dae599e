// The "task" tool: one delegated sub-agent run in the foreground, or started in the background
// (detached; it ends with its session, not with the parent's run). Also the registration of the
// three sub-agent tools on one launcher.
#pragma once

#include "core/tools/registry.hpp"
#include "core/tools/task_executor.hpp"
#include "core/tools/tool.hpp"

namespace ovrin::code {

class TaskTool final : public SubAgentTool {
 public:
  explicit TaskTool(TaskExecutorHandle executor) : SubAgentTool("task", std::move(executor)) {}
  std::string description() const override;
  json::Value parameters() const override;
  const ToolDefinition* fixed_definition() const override { return kept_definition(*this); }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;
};

// "task", "parallel_task" and "run_team" as built-in tools sharing `executor`.
void register_task_tools(ToolRegistry& registry, TaskExecutorHandle executor);

}  // namespace ovrin::code
