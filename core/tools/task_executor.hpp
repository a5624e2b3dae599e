// The sub-agent launcher the task, parallel_task and run_team tools share: one per session,
// implemented by the session layer. A run reads its parent's services from the calling tool
// context (event channel, session id, cancel token, sandbox, command environment) and reports
// every failure of the sub-agent's own run inside its TaskResult. Thread-safe: any number of
// runs may go at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/config/tool_params.hpp"
#include "core/records/error.hpp"
#include "core/tools/tool.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

inline constexpr std::string_view kTaskLogTarget = "ovrin_code_core::tools::task";

struct TaskResult {
  std::string output;      // the final text, or "Task failed: {}"
  std::string session_id;  // "subagent-{task_id}"
  std::string agent;
  std::string task_id;  // "task-{uuid}"
  bool success = false;

  bool operator==(const TaskResult&) const = default;
};

class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  // Whether the agent type names a definition (exact name).
  virtual bool knows_agent(std::string_view agent) const = 0;
  // The only error: "Unknown agent type: '{}'", before anything is sent or run.
  virtual rt::Task<Result<TaskResult, GeneralError>> run_subagent(TaskParams params,
                                                                  ToolContext parent) const = 0;
};

using TaskExecutorHandle = std::shared_ptr<const TaskExecutor>;

// What the three sub-agent tools share: their name and the session's one launcher.
class SubAgentTool : public Tool {
 public:
  SubAgentTool(std::string name, TaskExecutorHandle executor)
      : name_(std::move(name)), executor_(std::move(executor)) {}
  std::string name() const override { return name_; }

 protected:
  const TaskExecutorHandle& launcher() const { return executor_; }

 private:
  std::string name_;
  TaskExecutorHandle executor_;
};

}  // namespace ovrin::code
