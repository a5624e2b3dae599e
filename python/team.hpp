// The team classes: TeamConfig (four numbers, copied wherever used), Team (a name, members with
// roles and a task board, until a TeamRunner consumes it), TeamTaskBoard (a view of the shared
// board), TeamTask (a snapshot of one task), TeamRunner (members bound to sessions, and the run)
// and TeamRunResult. Team and TeamRunner own their core object behind an async mutex of their
// own; a quick step waits for it with the interpreter lock released, since a run holding it may
// need the lock for a member session's Python hook. Python objects need the interpreter lock.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/teams/team.hpp"
#include "core/teams/team_runner.hpp"
#include "python/kit/locked.hpp"
#include "python/kit/object.hpp"

namespace ovrin::py {

struct TeamConfigValue : code::TeamConfig {
  static ClassCell& py_class();
};

// Empty once a TeamRunner took the team.
using TeamCore = Locked<std::optional<code::Team>>;

struct TeamValue {
  std::shared_ptr<TeamCore> core;
  static ClassCell& py_class();
};

struct TeamTaskBoardValue {
  code::TeamTaskBoardHandle board;
  static ClassCell& py_class();
};

struct TeamTaskValue {
  code::TeamTask task;
  static ClassCell& py_class();
};

using TeamRunnerCore = Locked<code::TeamRunner>;

struct TeamRunnerValue {
  std::shared_ptr<TeamRunnerCore> core;
  static ClassCell& py_class();
};

struct TeamRunResultValue {
  std::vector<code::TeamTask> done_tasks;
  std::vector<code::TeamTask> rejected_tasks;
  uint64_t rounds = 0;
  static ClassCell& py_class();
};

PyObject* make_team_run_result(code::TeamRunResult result);

}  // namespace ovrin::py
