// The "parallel_task" tool: several sub-agent runs at once, reported in request order. The runs
// are tasks of a set owned by the call, so abandoning the call ends them all.
#pragma once

#include "core/tools/task_executor.hpp"
#include "core/tools/tool.hpp"

namespace ovrin::code {

class ParallelTaskTool final : public SubAgentTool {
 public:
  explicit ParallelTaskTool(TaskExecutorHandle executor) : SubAgentTool("parallel_task", std::move(executor)) {}
  std::string description() const override;
  json::Value parameters() const override;
  const ToolDefinition* fixed_definition() const override { return kept_definition(*this); }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;
};

}  // namespace ovrin::code
