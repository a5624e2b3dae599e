/*
 * Implements the planning helpers: enum names, the Task and AgentGoal builders, and ExecutionPlan
 * queries over its steps. Every id lookup goes through first_with_id, a linear scan. With
 * duplicate ids, only the first matching step is found, updated or consulted as a dependency.
 * has_deadlock builds on pending_count and ready_tasks.
 */
#include "core/records/planning.hpp"

#include <algorithm>
#include <utility>

#include "platform/json/codec_record.hpp"
#include "platform/time/clock.hpp"

namespace ovrin::code {

// Names come from the same choice list that serializes the enum, so they match the JSON spelling;
// for example InProgress gives "in_progress".
std::string_view task_status_name(TaskStatus s) {
  return ovrin::json::Codec<TaskStatus>::desc().name_of(s);
}
std::string_view task_priority_name(TaskPriority p) {
  return ovrin::json::Codec<TaskPriority>::desc().name_of(p);
}
std::string_view complexity_name(Complexity c) {
  return ovrin::json::Codec<Complexity>::desc().name_of(c);
}

Task Task::make(std::string id, std::string content) {
  Task t;
  t.id = std::move(id);
  t.content = std::move(content);
  return t;
}

namespace {

// A template so that set_task_status gets a mutable iterator and the const queries get a const
// one.
template <class Steps>
auto first_with_id(Steps& steps, std::string_view id) {
  return std::find_if(steps.begin(), steps.end(), [&](const Task& t) { return t.id == id; });
}

}  // namespace

void ExecutionPlan::set_task_status(std::string_view id, TaskStatus status) {
  auto it = first_with_id(steps, id);
  if (it != steps.end()) it->status = status;
}

size_t ExecutionPlan::pending_count() const {
  return static_cast<size_t>(std::count_if(
      steps.begin(), steps.end(), [](const Task& t) { return t.status == TaskStatus::Pending; }));
}

// Each dependency is found with a linear scan, so the cost grows with steps times dependencies. A
// Failed, Skipped or missing dependency never counts as satisfied.
std::vector<const Task*> ExecutionPlan::ready_tasks() const {
  std::vector<const Task*> ready;
  for (const Task& t : steps) {
    if (t.status != TaskStatus::Pending) continue;
    bool satisfied = std::all_of(t.dependencies.begin(), t.dependencies.end(),
                                 [&](const std::string& dep) {
                                   auto it = first_with_id(steps, dep);
                                   // A step depending on itself sees itself pending: never ready.
                                   return it != steps.end() && it->status == TaskStatus::Completed;
                                 });
    if (satisfied) ready.push_back(&t);
  }
  return ready;
}

// For example, with step a Failed and step b pending on a, nothing is ready, so this returns true.
// Adding a pending c with no dependencies makes it false.
bool ExecutionPlan::has_deadlock() const {
  if (pending_count() == 0) return false;
  return ready_tasks().empty();
}

// Only Completed steps count; for example, 1 completed of 4 steps gives 0.25.
float ExecutionPlan::progress() const {
  if (steps.empty()) return 0.0f;
  auto done = std::count_if(steps.begin(), steps.end(),
                            [](const Task& t) { return t.status == TaskStatus::Completed; });
  return static_cast<float>(done) / static_cast<float>(steps.size());
}

void ExecutionPlan::push_required_tool(std::string name) {
  // The comparison is exact, so "bash" and "Bash" are both kept.
  if (std::find(required_tools.begin(), required_tools.end(), name) != required_tools.end()) {
    return;
  }
  required_tools.push_back(std::move(name));
}

std::optional<std::pair<Task, size_t>> ExecutionPlan::find_step(std::string_view id) const {
  auto it = first_with_id(steps, id);
  if (it == steps.end()) return std::nullopt;
  // The position is the index plus one, so the first step is 1.
  return std::pair<Task, size_t>(*it, static_cast<size_t>(it - steps.begin()) + 1);
}

AgentGoal AgentGoal::make(std::string description) {
  return make(std::move(description), ovrin::time::SystemClock{});
}

// unix_seconds drops the sub-second part of the clock reading.
AgentGoal AgentGoal::make(std::string description, const ovrin::time::Clock& clock) {
  AgentGoal g;
  g.description = std::move(description);
  g.created_at = ovrin::time::unix_seconds(clock.now_utc());
  return g;
}

// The lvalue overload changes the goal in place and returns it for chaining.
AgentGoal& AgentGoal::with_criteria(std::vector<std::string> criteria) & {
  success_criteria = std::move(criteria);
  return *this;
}

// The rvalue overload moves the goal out, so make(...).with_criteria(...) yields a value without a
// copy.
AgentGoal&& AgentGoal::with_criteria(std::vector<std::string> criteria) && {
  success_criteria = std::move(criteria);
  return std::move(*this);
}

}  // namespace ovrin::code
