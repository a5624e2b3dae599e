/*
 * Keeps a team's members and a fixed-size task board whose tasks move from Open or Rejected to
 * InProgress by claim, to InReview by complete, and to Done or Rejected by approve or reject.
 * Every board method takes the board's shared mutex, exclusively for changes and shared for reads,
 * and every read hands back copies, so no caller holds a reference into the task vector. Team
 * itself takes no lock; it gives each member a bounded mailbox and owns one board through a shared
 * handle.
 */
#include "core/teams/team.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

namespace ovrin::code {

namespace {

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view team_role_name(TeamRole role) {
  switch (role) {
    case TeamRole::Lead:
      return "lead";
    case TeamRole::Worker:
      return "worker";
    case TeamRole::Reviewer:
      return "reviewer";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer, which
  // falls back to the first name.
  return "lead";
}

std::string_view team_task_status_name(TeamTaskStatus status) {
  switch (status) {
    case TeamTaskStatus::Open:
      return "open";
    case TeamTaskStatus::InProgress:
      return "in_progress";
    case TeamTaskStatus::InReview:
      return "in_review";
    case TeamTaskStatus::Done:
      return "done";
    case TeamTaskStatus::Rejected:
      return "rejected";
  }
  return "open";
}

std::optional<std::string> TeamTaskBoard::post(std::string description, std::string posted_by,
                                               std::optional<std::string> assign_to) {
  std::unique_lock lock(mu_);
  // The capacity check comes before the id is drawn, so a refused post uses up no number.
  if (tasks_.size() >= kCapacity) return std::nullopt;
  std::string id;
  {
    // counter_mu_ is taken only here and only while mu_ is held.
    std::unique_lock counter(counter_mu_);
    id = "task-" + std::to_string(next_id_++);
  }
  const int64_t now = now_seconds();
  TeamTask task;
  task.id = id;
  task.description = std::move(description);
  task.posted_by = std::move(posted_by);
  // A task posted with an assignee skips Open and starts InProgress, so claim never hands it out.
  task.status = assign_to ? TeamTaskStatus::InProgress : TeamTaskStatus::Open;
  task.assigned_to = std::move(assign_to);
  task.created_at = now;
  task.updated_at = now;
  tasks_.push_back(std::move(task));
  return id;
}

std::optional<TeamTask> TeamTaskBoard::claim(const std::string& member_id) {
  std::unique_lock lock(mu_);
  for (TeamTask& t : tasks_) {
    // Tasks are scanned in posting order, so the oldest Open or Rejected task wins; with task-1
    // InReview and task-2 Rejected, task-2 is claimed. A reclaimed Rejected task keeps its old
    // result until complete overwrites it.
    if (t.status != TeamTaskStatus::Open && t.status != TeamTaskStatus::Rejected) continue;
    t.assigned_to = member_id;
    t.status = TeamTaskStatus::InProgress;
    t.updated_at = now_seconds();
    return t;
  }
  return std::nullopt;
}

bool TeamTaskBoard::complete(const std::string& task_id, std::string result) {
  std::unique_lock lock(mu_);
  // Matches by id alone and puts the task InReview with the new result; false only when no task
  // has that id.
  for (TeamTask& t : tasks_) {
    if (t.id != task_id) continue;
    t.status = TeamTaskStatus::InReview;
    t.result = std::move(result);
    t.updated_at = now_seconds();
    return true;
  }
  return false;
}

bool TeamTaskBoard::finish_review(const std::string& task_id, TeamTaskStatus verdict) {
  std::unique_lock lock(mu_);
  for (TeamTask& t : tasks_) {
    if (t.id != task_id) continue;
    // Only an InReview task takes a verdict; a known id in any other status gives false, the same
    // as an unknown one.
    if (t.status != TeamTaskStatus::InReview) return false;
    t.status = verdict;
    // A rejected task is free to be claimed again; its result stays.
    if (verdict == TeamTaskStatus::Rejected) t.assigned_to.reset();
    t.updated_at = now_seconds();
    return true;
  }
  return false;
}

bool TeamTaskBoard::approve(const std::string& task_id) {
  return finish_review(task_id, TeamTaskStatus::Done);
}

bool TeamTaskBoard::reject(const std::string& task_id) {
  return finish_review(task_id, TeamTaskStatus::Rejected);
}

std::optional<TeamTask> TeamTaskBoard::get(const std::string& task_id) const {
  std::shared_lock lock(mu_);
  for (const TeamTask& t : tasks_)
    if (t.id == task_id) return t;
  return std::nullopt;
}

std::vector<TeamTask> TeamTaskBoard::by_status(TeamTaskStatus status) const {
  std::shared_lock lock(mu_);
  std::vector<TeamTask> out;
  for (const TeamTask& t : tasks_)
    if (t.status == status) out.push_back(t);
  return out;
}

std::vector<TeamTask> TeamTaskBoard::by_assignee(const std::string& member_id) const {
  std::shared_lock lock(mu_);
  std::vector<TeamTask> out;
  // An unassigned task holds an empty optional, which never equals a string, so it is never
  // returned here.
  for (const TeamTask& t : tasks_)
    if (t.assigned_to == member_id) out.push_back(t);
  return out;
}

// One pass under one shared lock, so the five counts come from the same state and add up to len().
TeamTaskStats TeamTaskBoard::stats() const {
  std::shared_lock lock(mu_);
  TeamTaskStats s;
  for (const TeamTask& t : tasks_) {
    switch (t.status) {
      case TeamTaskStatus::Open:
        ++s.open;
        break;
      case TeamTaskStatus::InProgress:
        ++s.in_progress;
        break;
      case TeamTaskStatus::InReview:
        ++s.in_review;
        break;
      case TeamTaskStatus::Done:
        ++s.done;
        break;
      case TeamTaskStatus::Rejected:
        ++s.rejected;
        break;
    }
  }
  return s;
}

std::size_t TeamTaskBoard::len() const {
  std::shared_lock lock(mu_);
  return tasks_.size();
}

Team::Team(std::string name, TeamConfig config) : name_(std::move(name)), config_(config) {}

void Team::add_member(const std::string& member_id, TeamRole role) {
  // A bounded mailbox needs room for one message at least.
  const std::size_t capacity = static_cast<std::size_t>(
      std::clamp<uint64_t>(config_.channel_buffer, 1, std::numeric_limits<uint32_t>::max()));
  // The clamp turns a channel_buffer of 0 into 1 and caps it at the 32-bit maximum; 128 stays 128.
  // The channel is built before the lookup, so re-adding a member swaps in a new pair of mailbox
  // ends.
  auto [tx, rx] = rt::mpsc::channel<TeamMessage>(capacity);
  for (Member& m : members_) {
    if (m.id != member_id) continue;
    m.role = role;
    m.inbox_tx = std::move(tx);
    m.inbox_rx = std::move(rx);
    return;
  }
  // New members go to the end, which gives members_with_role its order of first addition.
  members_.push_back(Member{member_id, role, std::move(tx), std::move(rx)});
}

bool Team::remove_member(const std::string& member_id) {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const Member& m) { return m.id == member_id; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

std::vector<std::string> Team::members_with_role(TeamRole role) const {
  std::vector<std::string> out;
  for (const Member& m : members_)
    if (m.role == role) out.push_back(m.id);
  return out;
}

std::optional<TeamRole> Team::role_of(const std::string& member_id) const {
  for (const Member& m : members_)
    if (m.id == member_id) return m.role;
  return std::nullopt;
}

}  // namespace ovrin::code
