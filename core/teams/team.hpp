// Teams: named members with one role each (lead, worker, reviewer), their mailboxes, and the
// task board they share with its task state machine (Open/Rejected -> InProgress -> InReview
// -> Done or Rejected). Board operations are short and atomic under the board's own lock, so
// any thread or task may call them at once; a task handed out is always a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/mpsc.hpp"

namespace ovrin::code {

enum class TeamRole { Lead, Worker, Reviewer };
enum class TeamTaskStatus { Open, InProgress, InReview, Done, Rejected };

// "lead", "worker", "reviewer".
std::string_view team_role_name(TeamRole role);
// "open", "in_progress", "in_review", "done", "rejected".
std::string_view team_task_status_name(TeamTaskStatus status);

struct TeamTask {
  std::string id;
  std::string description;
  std::string posted_by;
  std::optional<std::string> assigned_to;
  std::optional<std::string> result;
  int64_t created_at = 0;  // seconds since the Unix epoch
  int64_t updated_at = 0;
  TeamTaskStatus status = TeamTaskStatus::Open;

  bool operator==(const TeamTask&) const = default;
};

struct TeamConfig {
  uint64_t max_tasks = 50;  // shown to callers; the board holds 50 whatever it says
  uint64_t channel_buffer = 128;
  uint64_t max_rounds = 10;
  uint64_t poll_interval_ms = 200;

  bool operator==(const TeamConfig&) const = default;
};

struct TeamTaskStats {
  std::size_t open = 0;
  std::size_t in_progress = 0;
  std::size_t in_review = 0;
  std::size_t done = 0;
  std::size_t rejected = 0;

  bool operator==(const TeamTaskStats&) const = default;
  // Open, in progress, in review or rejected.
  bool any_unfinished() const { return open + in_progress + in_review + rejected > 0; }
};

class TeamTaskBoard {
 public:
  static constexpr std::size_t kCapacity = 50;

  // The new task's id ("task-{n}"), or nothing on a full board (the counter does not move).
  std::optional<std::string> post(std::string description, std::string posted_by,
                                  std::optional<std::string> assign_to = std::nullopt);
  // The earliest Open or Rejected task, now InProgress and assigned to `member_id`.
  std::optional<TeamTask> claim(const std::string& member_id);
  bool complete(const std::string& task_id, std::string result);
  bool approve(const std::string& task_id);
  bool reject(const std::string& task_id);
  std::optional<TeamTask> get(const std::string& task_id) const;
  std::vector<TeamTask> by_status(TeamTaskStatus status) const;
  std::vector<TeamTask> by_assignee(const std::string& member_id) const;
  TeamTaskStats stats() const;
  std::size_t len() const;

 private:
  // InReview to `verdict` (Done or Rejected).
  bool finish_review(const std::string& task_id, TeamTaskStatus verdict);

  mutable std::shared_mutex mu_;
  std::vector<TeamTask> tasks_;  // guarded by mu_, in posting order
  std::shared_mutex counter_mu_;
  uint64_t next_id_ = 1;  // guarded by counter_mu_, taken only inside mu_
};

using TeamTaskBoardHandle = std::shared_ptr<TeamTaskBoard>;

// What a member's mailbox carries.
struct TeamMessage {
  std::string from;
  std::string text;
};

class Team {
 public:
  Team(std::string name, TeamConfig config);

  const std::string& name() const { return name_; }
  const TeamConfig& config() const { return config_; }
  // A new mailbox (at least one message) and the role; an existing member gets the new role
  // and a new mailbox and keeps its place.
  void add_member(const std::string& member_id, TeamRole role);
  bool remove_member(const std::string& member_id);
  // In the order the members were first added.
  std::vector<std::string> members_with_role(TeamRole role) const;
  std::optional<TeamRole> role_of(const std::string& member_id) const;
  std::size_t member_count() const { return members_.size(); }
  const TeamTaskBoardHandle& task_board() const { return board_; }

 private:
  struct Member {
    std::string id;
    TeamRole role;
    rt::mpsc::Sender<TeamMessage> inbox_tx;
    rt::mpsc::Receiver<TeamMessage> inbox_rx;
  };
  std::string name_;
  TeamConfig config_;
  std::vector<Member> members_;
  TeamTaskBoardHandle board_ = std::make_shared<TeamTaskBoard>();
};

}  // namespace ovrin::code
