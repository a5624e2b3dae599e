// The "run_team" tool: a lead, one worker and a reviewer, each turn a foreground sub-agent run
// of its agent type, working a goal over a fresh task board for the length of one call.
#pragma once

#include <optional>
#include <string>

#include "core/teams/team_runner.hpp"
#include "core/tools/task_executor.hpp"
#include "core/tools/tool.hpp"

namespace ovrin::code {

// A team member served by sub-agent runs: permissive, described "team-member", in the calling
// context. A failed run answers its "Task failed: ..." text; only an unknown agent type fails.
class SubAgentExecutor final : public MemberExecutor {
 public:
  SubAgentExecutor(std::string agent, std::optional<size_t> max_steps,
                   TaskExecutorHandle executor, ToolContext parent)
      : agent_(std::move(agent)),
        max_steps_(max_steps),
        executor_(std::move(executor)),
        parent_(std::move(parent)) {}
  rt::Task<Result<std::string, CodeError>> execute(std::string prompt) const override;

 private:
  std::string agent_;
  std::optional<size_t> max_steps_;
  TaskExecutorHandle executor_;
  ToolContext parent_;
};

class RunTeamTool final : public SubAgentTool {
 public:
  explicit RunTeamTool(TaskExecutorHandle executor) : SubAgentTool("run_team", std::move(executor)) {}
  std::string description() const override;
  json::Value parameters() const override;
  const ToolDefinition* fixed_definition() const override { return kept_definition(*this); }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;
};

}  // namespace ovrin::code
