// The JSON arguments of the orchestration tools "task", "parallel_task" and "run_team", read
// by the same record rules as the configuration (snake_case keys, unknown keys skipped).
// Plain values with their JSON descriptions; thread-safe as values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/schema.hpp"

namespace ovrin::code {

// One sub-agent task; also each entry of "parallel_task".
struct TaskParams {
  std::string agent;        // the agent definition that runs the task
  std::string description;  // short label for display and tracking
  std::string prompt;
  bool background = false;
  std::optional<size_t> max_steps;  // absent: no step limit
  bool permissive = false;          // run tools without confirmation

  bool operator==(const TaskParams&) const = default;

  // max_steps has no default in the array form: it needs an element, which may be null.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = TaskParams;
    return record<C>("TaskParams", field("agent", &C::agent),
                     field("description", &C::description), field("prompt", &C::prompt),
                     field("background", &C::background).with_default(),
                     field("max_steps", &C::max_steps).as_usize(),
                     field("permissive", &C::permissive).with_default());
  }
};

struct ParallelTaskParams {
  std::vector<TaskParams> tasks;

  bool operator==(const ParallelTaskParams&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ParallelTaskParams>("ParallelTaskParams",
                                      field("tasks", &ParallelTaskParams::tasks));
  }
};

inline constexpr const char* kDefaultTeamAgent = "general";

struct RunTeamParams {
  std::string goal;  // what the lead decomposes into tasks
  std::string lead_agent = kDefaultTeamAgent;
  std::string worker_agent = kDefaultTeamAgent;
  std::string reviewer_agent = kDefaultTeamAgent;
  std::optional<size_t> max_steps;  // per member agent

  bool operator==(const RunTeamParams&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = RunTeamParams;
    return record<C>("RunTeamParams", field("goal", &C::goal),
                     field("lead_agent", &C::lead_agent).with_default(),
                     field("worker_agent", &C::worker_agent).with_default(),
                     field("reviewer_agent", &C::reviewer_agent).with_default(),
                     field("max_steps", &C::max_steps).as_usize());
  }
};

}  // namespace ovrin::code
