// The task that runs one spawned sub-agent: it moves the sub-agent through its states, keeps its
// activity, obeys its control signals and turns the child's agent events into orchestrator
// events. With a child-session factory it opens a child session and follows its streamed run;
// without one it plays five fixed placeholder steps. It is the only reader of the control
// channel and the only writer of the cells after spawn.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/orchestrator/child_session.hpp"
#include "core/orchestrator/subagent_handle.hpp"
#include "core/records/error.hpp"
#include "core/records/orchestration.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

inline constexpr std::string_view kCancelledByOrchestrator = "Cancelled by orchestrator";
inline constexpr std::string_view kPausedByOrchestrator = "Paused by orchestrator";

// The child sessions of running sub-agents by sub-agent id. An entry stays after a cancelled or
// failed run, so its external tasks stay reachable; a normal end removes it.
class SubAgentSessions {
 public:
  void put(const std::string& id, ChildSessionHandle session);
  void remove(const std::string& id);
  ChildSessionHandle find(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ChildSessionHandle, std::less<>> sessions_;  // guarded by mu_
};

struct SubAgentRun {
  SubAgentConfig config;
  std::string id;
  SubAgentCellsHandle cells;
  rt::mpsc::Receiver<ControlSignal> control;
  std::shared_ptr<SubAgentSessions> sessions;
  ChildSessionFactoryHandle agent;  // null: placeholder mode
};

// The runner task's body; its result is the run's output or error.
rt::Task<Result<std::string, CodeError>> run_subagent_task(SubAgentRun run);

// {"path": ...}-like text of a tool's streamed input as a value: null when blank, the parsed
// JSON when it parses, else the trimmed text.
json::Value tool_input_value(std::string_view input);

}  // namespace ovrin::code
