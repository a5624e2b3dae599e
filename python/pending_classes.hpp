// The classes whose core is not part of the module yet (agent, session, stores, transports,
// orchestration, ...). Each is registered with its name, constructor signature and doc so that
// the module's class table is complete; constructing one raises NotImplementedError until its
// class file replaces the entry here. Needs the interpreter lock.
#pragma once

#include "python/kit/object.hpp"

namespace ovrin::py::pending {

ClassCell& team_config();
ClassCell& team_task();
ClassCell& team_run_result();
ClassCell& team_task_board();
ClassCell& team();
ClassCell& team_runner();
ClassCell& orchestrator();
ClassCell& subagent_handle();
ClassCell& subagent_event_stream();
ClassCell& subagent_info();
ClassCell& subagent_activity();

}  // namespace ovrin::py::pending
