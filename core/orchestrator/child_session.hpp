// What a sub-agent's runner needs of the agent it runs on: a child session opened for one
// request, whose single streamed run it follows and can cancel, and whose external tasks the
// orchestrator reaches. The session layer implements these over its Agent and Session; tests
// script them. Implementations must allow calls from any runtime thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hooks/hook_event.hpp"
#include "core/orchestrator/agent_definition.hpp"
#include "core/permissions/permission.hpp"
#include "core/records/agent_event.hpp"
#include "core/records/error.hpp"
#include "core/records/pending_work.hpp"
#include "core/records/settings.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

struct ChildSessionRequest {
  std::string workspace;
  // Present: the session runs as this definition (its policy, step limit, model and prompt fill
  // what the fields below leave open). Absent: a plain session.
  std::optional<AgentDefinition> definition;
  std::vector<std::string> agent_dirs;
  std::vector<std::string> skill_dirs;
  PermissionCheckerHandle permission_checker;
  std::optional<uint64_t> max_tool_rounds;
  std::optional<SessionQueueConfig> queue_config;
  // Sees the child's hook events; the runner's pause gate waits in it.
  HookExecutorHandle hook_executor;
};

// The events of one streamed run, closed once the run has ended and been cleaned up, and the
// task that ends it.
struct ChildRun {
  rt::mpsc::Receiver<AgentEvent> events;
  rt::JoinHandle<void> done;
};

class ChildSession {
 public:
  virtual ~ChildSession() = default;
  virtual rt::Task<Result<ChildRun, CodeError>> stream(std::string prompt) = 0;
  // Cancels the run started by stream(); its events still end with the run.
  virtual rt::Task<void> cancel() = 0;
  virtual rt::Task<std::vector<ExternalTask>> pending_external_tasks() = 0;
  virtual rt::Task<bool> complete_external_task(std::string task_id, bool success,
                                                json::Value result,
                                                std::optional<std::string> error) = 0;
};

using ChildSessionHandle = std::shared_ptr<ChildSession>;

class ChildSessionFactory {
 public:
  virtual ~ChildSessionFactory() = default;
  // Errors are the session opening's own, passed on unchanged.
  virtual rt::Task<Result<ChildSessionHandle, CodeError>> open(
      ChildSessionRequest request) const = 0;
};

using ChildSessionFactoryHandle = std::shared_ptr<const ChildSessionFactory>;

}  // namespace ovrin::code
