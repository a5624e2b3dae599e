// Runs one team's workflow for a goal: the lead splits the goal into tasks on the board, each
// worker claims and carries them out in a task of its own, the reviewer approves or rejects each
// result, and rejected tasks go round again, for at most max_rounds rounds. Members answer
// prompts through MemberExecutors: sessions made by a MemberSessionFactory (the session layer's)
// or executors bound directly. A runner is used by one caller at a time; its worker tasks end
// with the run (abandoning the run aborts them).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/error.hpp"
#include "core/teams/team.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

class MemberExecutor {
 public:
  virtual ~MemberExecutor() = default;
  virtual rt::Task<Result<std::string, CodeError>> execute(std::string prompt) const = 0;
};

using MemberExecutorHandle = std::shared_ptr<const MemberExecutor>;

struct MemberPromptSlots {
  std::optional<std::string> role;
  std::optional<std::string> guidelines;
  std::optional<std::string> response_style;
  std::optional<std::string> extra;

  bool operator==(const MemberPromptSlots&) const = default;
};

struct MemberOptions {
  std::optional<std::string> workspace;
  std::optional<std::string> model;  // "provider/model"
  std::optional<MemberPromptSlots> prompt_slots;
  std::optional<uint64_t> max_tool_rounds;

  bool operator==(const MemberOptions&) const = default;
};

// Opens member sessions as named agent definitions on one agent and workspace.
class MemberSessionFactory {
 public:
  virtual ~MemberSessionFactory() = default;
  // Errors: "agent '{}' not found in registry"; the session opening's own.
  virtual rt::Task<Result<MemberExecutorHandle, CodeError>> open(
      std::string definition, MemberOptions options) const = 0;
};

using MemberSessionFactoryHandle = std::shared_ptr<const MemberSessionFactory>;

struct TeamRunResult {
  std::vector<TeamTask> done_tasks;
  std::vector<TeamTask> rejected_tasks;
  uint64_t rounds = 0;
};

// The lead's prompt for `goal` (CRLF line ends; the doubled braces are sent as they stand).
std::string team_lead_prompt(std::string_view goal);
// The reviewer's prompt for one task and its result.
std::string team_review_prompt(std::string_view task, std::string_view result);
// The task descriptions of the lead's reply; errors are the reply's faults.
Result<std::vector<std::string>, std::string> parse_lead_tasks(std::string_view reply);
// Approved when "APPROVED" stands before any "REJECTED" (case-sensitive).
bool verdict_approves(std::string_view verdict);

class TeamRunner {
 public:
  explicit TeamRunner(Team team);
  TeamRunner(Team team, MemberSessionFactoryHandle sessions);

  const Team& team() const { return team_; }

  rt::Task<Result<void, CodeError>> add_lead(std::string definition, MemberOptions options);
  rt::Task<Result<void, CodeError>> add_worker(std::string definition, MemberOptions options);
  rt::Task<Result<void, CodeError>> add_reviewer(std::string definition, MemberOptions options);
  // Error: "member '{}' not found in team '{}'".
  Result<void, CodeError> bind_session(const std::string& member_id,
                                       MemberExecutorHandle executor);
  // A member session from `sessions` with no options of its own, bound to `member_id`.
  rt::Task<Result<void, CodeError>> bind_agent(std::string member_id,
                                               MemberSessionFactoryHandle sessions,
                                               std::string definition);

  rt::Task<Result<TeamRunResult, CodeError>> run_until_done(std::string goal);

 private:
  rt::Task<Result<void, CodeError>> add(std::string member_id, TeamRole role,
                                        std::string definition, MemberOptions options);
  MemberExecutorHandle executor_of(const std::string& member_id) const;

  Team team_;
  MemberSessionFactoryHandle sessions_;
  std::map<std::string, MemberExecutorHandle> executors_;
  uint64_t worker_count_ = 0;
};

}  // namespace ovrin::code
