// Orchestrator: the Python class over one core sub-agent orchestrator, which it owns behind an
// async mutex (first come, first served) through a shared handle, with the Agent it was made
// from, if any. Spawning, inspection, control, waiting, external tasks and team runs each wait
// for the mutex with the interpreter lock released; a team run holds it to its end. Needs the
// interpreter lock.
#pragma once

#include <memory>

#include "core/orchestrator/orchestrator.hpp"
#include "core/session/agent.hpp"
#include "platform/runtime/mutex.hpp"
#include "python/kit/object.hpp"

namespace ovrin::py {

struct OrchestratorCore {
  explicit OrchestratorCore(code::AgentHandle a);
  code::AgentHandle agent;  // null: placeholder mode, and no team runs
  rt::AsyncMutex mutex;
  code::AgentOrchestrator orchestrator;
};

struct OrchestratorValue {
  std::shared_ptr<OrchestratorCore> core;
  static ClassCell& py_class();
};

}  // namespace ovrin::py
