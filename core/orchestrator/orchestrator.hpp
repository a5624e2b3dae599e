// The owner of one parent program's sub-agents: spawns each from a SubAgentConfig with a runner
// task of its own, keeps its handle under "subagent-{n}" for good, routes control signals by id,
// answers queries about states and activities, waits for all, and reaches the child sessions of
// agent-backed sub-agents for their external tasks. Without a child-session factory the
// sub-agents run in placeholder mode. Thread-safe; every operation may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/orchestrator/child_session.hpp"
#include "core/orchestrator/subagent_handle.hpp"
#include "core/orchestrator/subagent_runner.hpp"
#include "core/records/error.hpp"
#include "core/records/orchestration.hpp"
#include "core/records/pending_work.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

class AgentOrchestrator {
 public:
  // Placeholder mode.
  AgentOrchestrator();
  explicit AgentOrchestrator(ChildSessionFactoryHandle agent);
  AgentOrchestrator(const AgentOrchestrator&) = delete;
  AgentOrchestrator& operator=(const AgentOrchestrator&) = delete;

  const OrchestratorConfig& config() const { return config_; }
  bool has_agent() const { return agent_ != nullptr; }

  // Error: "Maximum concurrent subagents (50) reached" (no id drawn, nothing sent).
  rt::Task<Result<SubAgentHandle, CodeError>> spawn_subagent(SubAgentConfig config);
  // Errors: "SubAgent '{}' not found"; the handle's "Failed to send control signal: channel
  // closed". Announces control_signal_received on the orchestrator's channel only.
  rt::Task<Result<void, CodeError>> send_control(std::string id, ControlSignal signal);

  std::size_t active_count() const;
  std::vector<SubAgentInfo> list_subagents() const;
  std::optional<SubAgentInfo> get_subagent_info(const std::string& id) const;
  std::map<std::string, SubAgentState> get_all_states() const;
  std::map<std::string, SubAgentActivity> get_active_activities() const;
  std::optional<SubAgentHandle> handle(const std::string& id) const;
  // Polls every 100 ms until none is active.
  rt::Task<void> wait_all() const;

  rt::Task<std::vector<ExternalTask>> pending_external_tasks_for(std::string id) const;
  rt::Task<bool> complete_external_task(std::string id, std::string task_id, bool success,
                                        json::Value result,
                                        std::optional<std::string> error) const;

 private:
  SubAgentInfo info(const SubAgentHandle& handle) const;

  OrchestratorConfig config_;
  ChildSessionFactoryHandle agent_;
  rt::broadcast::Sender<OrchestratorEvent> event_sender_;
  std::shared_ptr<SubAgentSessions> sessions_ = std::make_shared<SubAgentSessions>();
  mutable std::shared_mutex mu_;
  std::map<std::string, SubAgentHandle> subagents_;  // guarded by mu_
  uint64_t next_id_ = 1;                             // guarded by mu_
};

}  // namespace ovrin::code
