// Planning records: the plan of a prompt (ExecutionPlan) with its steps (Task), the tracked goal
// (AgentGoal), their enumerations, and the reply records in which the planner reads a model's
// answer. Plain values with their JSON descriptions; no shared state, thread-safe as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/schema.hpp"

namespace ovrin::time {
class Clock;
}

namespace ovrin::code {

enum class TaskStatus { Pending, InProgress, Completed, Failed, Skipped, Cancelled };
constexpr auto json_enum(TaskStatus) {
  return ovrin::json::choice<TaskStatus>("pending", "in_progress", "completed", "failed",
                                         "skipped", "cancelled");
}
// "pending", "in_progress", ...
std::string_view task_status_name(TaskStatus s);

enum class TaskPriority { High, Medium, Low };
constexpr auto json_enum(TaskPriority) {
  return ovrin::json::choice<TaskPriority>("high", "medium", "low");
}
std::string_view task_priority_name(TaskPriority p);

enum class Complexity { Simple, Medium, Complex, VeryComplex };
constexpr auto json_enum(Complexity) {
  return ovrin::json::choice<Complexity>("Simple", "Medium", "Complex", "VeryComplex");
}
std::string_view complexity_name(Complexity c);

// One step of a plan, also an entry of a session's task list.
struct Task {
  std::string id;
  std::string content;
  TaskStatus status = TaskStatus::Pending;
  TaskPriority priority = TaskPriority::Medium;
  std::optional<std::string> tool;
  std::vector<std::string> dependencies;  // ids of steps that must be completed first
  std::optional<std::string> success_criteria;

  // A pending, medium-priority task.
  static Task make(std::string id, std::string content);

  bool operator==(const Task&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<Task>("Task", field("id", &Task::id),
                        field("content", &Task::content).alias("description"),
                        field("status", &Task::status),
                        field("priority", &Task::priority).with_default(),
                        field("tool", &Task::tool).skip_if_absent().with_default(),
                        field("dependencies", &Task::dependencies).with_default().skip_if_empty(),
                        field("success_criteria", &Task::success_criteria)
                            .skip_if_absent()
                            .with_default());
  }
};

struct ExecutionPlan {
  std::string goal;
  std::vector<Task> steps;  // in plan order; step number 1 is the first
  Complexity complexity = Complexity::Simple;
  std::vector<std::string> required_tools;  // kept free of repeats by push_required_tool
  uint64_t estimated_steps = 0;

  // Sets the status of the first step with this id (exact comparison); no such step: no-op.
  void set_task_status(std::string_view id, TaskStatus status);
  size_t pending_count() const;
  // Pending steps whose every dependency names a completed step (the first with that id), in
  // plan order. A dependency on a missing step, or on the step itself, is never satisfied.
  std::vector<const Task*> ready_tasks() const;
  // Some step is pending and none is ready.
  bool has_deadlock() const;
  // Completed steps / all steps; 0 for an empty plan.
  float progress() const;
  void push_required_tool(std::string name);
  // A copy of the first step with this id and its 1-based position.
  std::optional<std::pair<Task, size_t>> find_step(std::string_view id) const;

  bool operator==(const ExecutionPlan&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ExecutionPlan>("ExecutionPlan", field("goal", &ExecutionPlan::goal),
                                 field("steps", &ExecutionPlan::steps),
                                 field("complexity", &ExecutionPlan::complexity),
                                 field("required_tools", &ExecutionPlan::required_tools),
                                 field("estimated_steps", &ExecutionPlan::estimated_steps));
  }
};

struct AgentGoal {
  std::string description;
  std::vector<std::string> success_criteria;
  float progress = 0.0f;  // 0.0 to 1.0
  bool achieved = false;
  int64_t created_at = 0;  // Unix seconds
  std::optional<int64_t> achieved_at;

  // Not achieved, no criteria, created now (whole seconds).
  static AgentGoal make(std::string description);
  static AgentGoal make(std::string description, const ovrin::time::Clock& clock);
  AgentGoal& with_criteria(std::vector<std::string> criteria) &;
  AgentGoal&& with_criteria(std::vector<std::string> criteria) &&;

  bool operator==(const AgentGoal&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AgentGoal>("AgentGoal", field("description", &AgentGoal::description),
                             field("success_criteria", &AgentGoal::success_criteria),
                             field("progress", &AgentGoal::progress),
                             field("achieved", &AgentGoal::achieved),
                             field("created_at", &AgentGoal::created_at),
                             field("achieved_at", &AgentGoal::achieved_at));
  }
};

// --- The planner's reading of a model's reply ---

struct GoalResponse {
  std::string description;
  std::vector<std::string> success_criteria;

  bool operator==(const GoalResponse&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<GoalResponse>("GoalResponse", field("description", &GoalResponse::description),
                                field("success_criteria", &GoalResponse::success_criteria));
  }
};

struct StepResponse {
  std::string id;
  std::string description;
  std::optional<std::string> tool;
  std::vector<std::string> dependencies;
  std::optional<std::string> success_criteria;

  bool operator==(const StepResponse&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<StepResponse>(
        "StepResponse", field("id", &StepResponse::id),
        field("description", &StepResponse::description),
        field("tool", &StepResponse::tool).with_default(),
        field("dependencies", &StepResponse::dependencies).with_default(),
        field("success_criteria", &StepResponse::success_criteria).with_default());
  }
};

struct PlanResponse {
  std::string goal;
  std::string complexity;  // free text; the planner interprets it
  std::vector<StepResponse> steps;
  std::vector<std::string> required_tools;

  bool operator==(const PlanResponse&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<PlanResponse>("PlanResponse", field("goal", &PlanResponse::goal),
                                field("complexity", &PlanResponse::complexity),
                                field("steps", &PlanResponse::steps),
                                field("required_tools", &PlanResponse::required_tools)
                                    .with_default());
  }
};

struct AchievementResponse {
  bool achieved = false;
  float progress = 0.0f;
  std::vector<std::string> remaining_criteria;

  bool operator==(const AchievementResponse&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<AchievementResponse>(
        "AchievementResponse", field("achieved", &AchievementResponse::achieved),
        field("progress", &AchievementResponse::progress),
        field("remaining_criteria", &AchievementResponse::remaining_criteria).with_default());
  }
};

}  // namespace ovrin::code
