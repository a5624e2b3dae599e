/*
 * Implements the orchestrator over one map of handles under a shared mutex. Spawning takes the
 * exclusive lock to count active sub-agents, draw the next id, build the sub-agent's event cells,
 * start its runner task and store its handle, so concurrent spawns cannot pass the limit together.
 * Queries take the shared lock and read each handle's state and activity. Control signals and
 * external-task calls copy what they need first and then act without holding the map lock. The
 * session map handed to every runner is how external-task calls reach a child session by sub-agent
 * id.
 */
#include "core/orchestrator/orchestrator.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "core/orchestrator/internal_error.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {

namespace {

}  // namespace

// A null factory puts every sub-agent into placeholder mode.
AgentOrchestrator::AgentOrchestrator() : AgentOrchestrator(nullptr) {}

// config_ is declared before event_sender_, so its buffer size is already set when the channel is
// made here; only the sender half is kept.
AgentOrchestrator::AgentOrchestrator(ChildSessionFactoryHandle agent)
    : agent_(std::move(agent)),
      // Nobody receives the orchestrator-wide channel; sends to it are ignored.
      event_sender_(rt::broadcast::channel<OrchestratorEvent>(config_.event_buffer_size).first) {}

rt::Task<Result<SubAgentHandle, CodeError>> AgentOrchestrator::spawn_subagent(
    SubAgentConfig config) {
  std::string id;
  {
    // The count and the insertion share one lock, so concurrent spawns keep the limit.
    std::unique_lock lock(mu_);
    // Finished sub-agents stay in the map but do not count: with a limit of 50 and 50 running, the
    // 51st spawn is refused, and once one ends the next spawn succeeds.
    std::size_t active = 0;
    for (const auto& [key, handle] : subagents_) active += handle.try_state().is_active();
    if (active >= config_.max_concurrent_subagents) {
      // The refusal returns before an id is drawn, so next_id_ advances only for spawns that
      // succeed.
      co_return unexpected(internal_error(fmt::format("Maximum concurrent subagents ({}) reached",
                                                config_.max_concurrent_subagents)));
    }
    // Ids are never reused: after subagent-1 through subagent-50, the next spawn gets subagent-51
    // even if an earlier one has ended.
    id = fmt::format("subagent-{}", next_id_++);

    // The receiver goes to the runner and the sender to the handle, so signals sent through the
    // handle reach only this sub-agent's runner.
    auto [control_tx, control_rx] = rt::mpsc::channel<ControlSignal>(config_.control_buffer_size);
    auto cells = std::make_shared<SubAgentCells>(id, config_.event_buffer_size, event_sender_);
    // Emitted before the runner starts, so the start event is first in the history that every
    // event stream replays.
    cells->emit(orchestrator::SubAgentStarted{id, config.agent_type, config.description,
                                              config.parent_id, config});
    // The run takes a copy of config, which is why config can be moved into the handle afterwards.
    SubAgentRun run{config, id, cells, std::move(control_rx), sessions_, agent_};
    rt::JoinHandle<Result<std::string, CodeError>> task =
        rt::spawn(run_subagent_task(std::move(run)));
    SubAgentHandle handle(id, std::move(config), std::move(control_tx), std::move(cells),
                          std::move(task));
    // The stored handle and the returned one are copies of the same handle, so both observe the
    // same sub-agent.
    subagents_.insert_or_assign(id, handle);
    co_return handle;
  }
}

// Returns a copy, so callers keep using the handle after the shared lock is released.
std::optional<SubAgentHandle> AgentOrchestrator::handle(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = subagents_.find(id);
  if (it == subagents_.end()) return std::nullopt;
  return it->second;
}

rt::Task<Result<void, CodeError>> AgentOrchestrator::send_control(std::string id,
                                                                  ControlSignal signal) {
  // A copy of the handle: the map lock is not held while the channel is full.
  std::optional<SubAgentHandle> target = handle(id);
  if (!target) co_return unexpected(internal_error(fmt::format("SubAgent '{}' not found", id)));
  Result<void, CodeError> sent = co_await target->send_control(signal);
  // A failed delivery is returned as it is and nothing is announced.
  if (!sent) co_return sent;
  // Announced only after the runner's channel has accepted the signal.
  event_sender_.send(orchestrator::ControlSignalReceived{std::move(id), std::move(signal)});
  co_return Result<void, CodeError>{};
}

std::size_t AgentOrchestrator::active_count() const {
  std::shared_lock lock(mu_);
  std::size_t active = 0;
  for (const auto& [id, handle] : subagents_) active += handle.try_state().is_active();
  return active;
}

// updated_at is stamped with the time of this call, not the time of the sub-agent's last change.
SubAgentInfo AgentOrchestrator::info(const SubAgentHandle& handle) const {
  SubAgentInfo out;
  out.id = handle.id();
  out.agent_type = handle.config().agent_type;
  out.description = handle.config().description;
  out.state = handle.state().debug_text();
  out.parent_id = handle.config().parent_id;
  out.created_at = handle.created_at();
  out.updated_at = unix_millis_now();
  out.current_activity = handle.activity();
  return out;
}

// The shared lock is held for the whole walk, so the list is one consistent view of the map.
std::vector<SubAgentInfo> AgentOrchestrator::list_subagents() const {
  std::shared_lock lock(mu_);
  std::vector<SubAgentInfo> out;
  out.reserve(subagents_.size());
  for (const auto& [id, handle] : subagents_) out.push_back(info(handle));
  return out;
}

std::optional<SubAgentInfo> AgentOrchestrator::get_subagent_info(const std::string& id) const {
  std::optional<SubAgentHandle> found = handle(id);
  if (!found) return std::nullopt;
  return info(*found);
}

// try_state is used for every entry while the lock is held, and the result is keyed by sub-agent
// id.
std::map<std::string, SubAgentState> AgentOrchestrator::get_all_states() const {
  std::shared_lock lock(mu_);
  std::map<std::string, SubAgentState> out;
  for (const auto& [id, handle] : subagents_) out.emplace(id, handle.try_state());
  return out;
}

// Only sub-agents whose state is active appear; finished ones are left out.
std::map<std::string, SubAgentActivity> AgentOrchestrator::get_active_activities() const {
  std::shared_lock lock(mu_);
  std::map<std::string, SubAgentActivity> out;
  for (const auto& [id, handle] : subagents_) {
    if (handle.try_state().is_active()) out.emplace(id, handle.activity());
  }
  return out;
}

// Ends as soon as one check of active_count finds none active, so a spawn after that is not waited
// for.
rt::Task<void> AgentOrchestrator::wait_all() const {
  while (active_count() > 0) co_await rt::sleep(std::chrono::milliseconds(100));
}

// An empty list when no child session is kept under the id, for example in placeholder mode or
// after a normal end.
rt::Task<std::vector<ExternalTask>> AgentOrchestrator::pending_external_tasks_for(
    std::string id) const {
  ChildSessionHandle session = sessions_->find(id);
  if (!session) co_return std::vector<ExternalTask>{};
  co_return co_await session->pending_external_tasks();
}

// false when no child session is kept under the id; otherwise the child session's own answer.
rt::Task<bool> AgentOrchestrator::complete_external_task(std::string id, std::string task_id,
                                                         bool success, json::Value result,
                                                         std::optional<std::string> error) const {
  ChildSessionHandle session = sessions_->find(id);
  if (!session) co_return false;
  co_return co_await session->complete_external_task(std::move(task_id), success,
                                                      std::move(result), std::move(error));
}

}  // namespace ovrin::code
