// The session's sub-agent launcher behind the task, parallel_task and run_team tools: each run
// is a fresh loop of the named agent type in the session's workspace with the built-in tools
// and the MCP tools the session offers (never the sub-agent tools), talking to the session's
// client. It runs under the parent session's guards - its permission checker, confirmation
// manager, hooks, security provider, sandbox and command environment - with the definition's
// policy as a further guard that can only narrow them. Runs stop with the calling run's token
// and, for background runs, when the session ends. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/llm_client.hpp"
#include "core/mcp/mcp_manager.hpp"
#include "core/orchestrator/agent_registry.hpp"
#include "core/tools/task_executor.hpp"
#include "platform/runtime/cancel.hpp"

namespace ovrin::code {

class Session;

// Step limit of a sub-agent when neither the call nor the definition gives one.
inline constexpr uint64_t kDefaultSubagentSteps = 20;

class SubagentLauncher final : public TaskExecutor {
 public:
  SubagentLauncher(std::string workspace, AgentRegistryHandle registry, LlmClientHandle llm,
                   std::vector<McpManagerHandle> mcp_managers, std::weak_ptr<const Session> parent,
                   rt::CancellationToken session_ended);

  bool knows_agent(std::string_view agent) const override;
  rt::Task<Result<TaskResult, GeneralError>> run_subagent(TaskParams params,
                                                          ToolContext parent) const override;

 private:
  std::string workspace_;
  AgentRegistryHandle registry_;
  LlmClientHandle llm_;
  std::vector<McpManagerHandle> mcp_managers_;
  std::weak_ptr<const Session> parent_;
  rt::CancellationToken session_ended_;
};

}  // namespace ovrin::code
