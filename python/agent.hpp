// Agent: where a Python program starts. Agent.create builds the core agent from a configuration
// on the process runtime; the agent then opens sessions. Opening one snapshots the arguments
// with the interpreter lock held, then releases it and runs the whole set-up on the runtime,
// so stores, memory and resume work as they do for native callers. Needs the interpreter lock.
#pragma once

#include "core/session/agent.hpp"
#include "python/kit/object.hpp"

namespace ovrin::py {

struct AgentValue {
  code::AgentHandle agent;
  static ClassCell& py_class();
};

}  // namespace ovrin::py
