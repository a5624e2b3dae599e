/*
 * Drives a team through one goal: the lead's reply is parsed into task descriptions and posted on
 * the team's board. Each round then runs every bound worker as its own task until all have
 * stopped, and only afterwards does the reviewer judge each InReview task. Rounds repeat while any
 * task is Rejected, up to max_rounds, and the same max_rounds also caps each worker's idle polls
 * and the reviewer's passes. Executors come from the session factory through add or are bound
 * directly; members with no executor are left out of a run.
 */
#include "core/teams/team_runner.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/template.hpp"

namespace ovrin::code {

namespace {

constexpr std::string_view kTeamsLogTarget = "ovrin_code_core::agent_teams";

// The doubled braces are plain text: only "{goal}" is substituted, so the lead sees them doubled,
// as the tests check byte for byte.
constexpr std::string_view kLeadPrompt =
    "You are the lead agent in a team. Your goal is: {goal}\r\n\r\n"
    "Decompose this goal into concrete, self-contained tasks for your team workers.\r\n"
    "Each task should be independently executable by an AI coding agent.\r\n\r\n"
    "Respond with ONLY valid JSON in this exact format:\r\n"
    "{{\"tasks\": [\"task description 1\", \"task description 2\", ...]}}\r\n\r\n"
    "No markdown, no explanation, just the JSON.\r\n";

constexpr std::string_view kReviewPrompt =
    "Review the following completed task:\r\n\r\n"
    "Task: {task}\r\nResult: {result}\r\n\r\n"
    "If the result satisfactorily completes the task, respond with \"APPROVED: <brief "
    "reason>\".\r\n"
    "If the result is incomplete or incorrect, respond with \"REJECTED: <specific feedback for "
    "improvement>\".\r\n";

CodeError internal(std::string message) {
  return CodeError::internal(GeneralError(std::move(message)));
}

rt::Task<void> worker_loop(std::string member_id, MemberExecutorHandle executor,
                           TeamTaskBoardHandle board, rt::Duration poll, uint64_t limit) {
  // Counts empty claims in a row; it resets after each claimed task.
  uint64_t idle = 0;
  for (;;) {
    std::optional<TeamTask> task = board->claim(member_id);
    if (task) {
      idle = 0;
      Result<std::string, CodeError> reply = co_await executor->execute(task->description);
      // A failed execution still completes the task, with the error text as its result, so the
      // reviewer judges it like any other.
      std::string result =
          reply ? std::move(*reply) : "execution error: " + reply.error().to_string();
      board->complete(task->id, std::move(result));
      continue;
    }
    // InReview tasks count as unfinished, yet no worker can claim them and they are judged only
    // after every worker has stopped. Once all tasks are in review, a worker leaves through its
    // idle limit: with limit 2 that takes two empty claims and one sleep.
    if (!board->stats().any_unfinished()) co_return;
    if (++idle >= limit) co_return;
    co_await rt::sleep(poll);
  }
}

rt::Task<uint64_t> review_loop(MemberExecutorHandle reviewer, TeamTaskBoardHandle board,
                               rt::Duration poll, uint64_t limit) {
  uint64_t passes = 0;
  for (;;) {
    // by_status returns a copy, so tasks reaching InReview during this pass wait for the next one;
    // a failed reviewer call counts as a rejection.
    for (const TeamTask& task : board->by_status(TeamTaskStatus::InReview)) {
      Result<std::string, CodeError> verdict =
          co_await reviewer->execute(team_review_prompt(task.description, task.result.value_or("")));
      const bool approved = verdict && verdict_approves(*verdict);
      if (approved) {
        board->approve(task.id);
      } else {
        board->reject(task.id);
      }
      co_await rt::yield_now();
    }
    // No worker runs now, so a Rejected task stays unfinished and keeps this loop passing until
    // passes reaches limit: limit 2 with one rejection returns 2, while a first pass that leaves
    // every task Done returns 0.
    if (!board->stats().any_unfinished()) co_return passes;
    if (++passes >= limit) co_return passes;
    co_await rt::sleep(poll);
  }
}

}  // namespace

std::string team_lead_prompt(std::string_view goal) {
  std::string out(kLeadPrompt);
  text::replace_all(out, "{goal}", goal);
  return out;
}

std::string team_review_prompt(std::string_view task, std::string_view result) {
  std::string out(kReviewPrompt);
  text::replace_all(out, "{task}", task);
  text::replace_all(out, "{result}", result);
  return out;
}

Result<std::vector<std::string>, std::string> parse_lead_tasks(std::string_view reply) {
  // The JSON is cut from the first '{' to the last '}', so prose around it is ignored; when the
  // last '}' comes before the first '{', the span is empty and fails as a parse error.
  const std::size_t open = reply.find('{');
  if (open == std::string_view::npos) {
    return unexpected(fmt::format("lead response contains no JSON object: {}", reply));
  }
  const std::size_t close = reply.rfind('}');
  if (close == std::string_view::npos) return unexpected("lead response JSON object is unclosed");
  const std::string_view span =
      close < open ? std::string_view() : reply.substr(open, close - open + 1);
  Result<json::Value, json::Error> parsed = json::parse(span);
  // A reply that copied the prompt's doubled braces is read without one pair.
  if (!parsed && span.size() >= 4 && span.starts_with("{{") && span.ends_with("}}")) {
    Result<json::Value, json::Error> inner = json::parse(span.substr(1, span.size() - 2));
    if (inner) parsed = std::move(inner);
  }
  if (!parsed) {
    return unexpected(
        fmt::format("failed to parse lead JSON response: {}", parsed.error().to_string()));
  }
  if (!parsed->is_object() || !parsed->contains("tasks") || !(*parsed)["tasks"].is_array()) {
    return unexpected("lead JSON response missing 'tasks' array");
  }
  std::vector<std::string> tasks;
  // Items that are not strings are skipped without error, so ["a", 1, "b"] gives a and b.
  for (const json::Value& item : (*parsed)["tasks"].as_array())
    if (item.is_string()) tasks.push_back(item.as_string());
  return tasks;
}

bool verdict_approves(std::string_view verdict) {
  const std::size_t approved = verdict.find("APPROVED");
  if (approved == std::string_view::npos) return false;
  // find returns npos when "REJECTED" is absent, and npos exceeds every index, so a lone
  // "APPROVED" passes; "REJECTED: not APPROVED" fails because REJECTED comes first.
  return approved < verdict.find("REJECTED");
}

TeamRunner::TeamRunner(Team team) : team_(std::move(team)) {}

TeamRunner::TeamRunner(Team team, MemberSessionFactoryHandle sessions)
    : team_(std::move(team)), sessions_(std::move(sessions)) {}

rt::Task<Result<void, CodeError>> TeamRunner::add(std::string member_id, TeamRole role,
                                                  std::string definition,
                                                  MemberOptions options) {
  if (!sessions_) {
    co_return unexpected(internal("no default agent context; use TeamRunner::with_agent"));
  }
  Result<MemberExecutorHandle, CodeError> opened =
      co_await sessions_->open(std::move(definition), std::move(options));
  if (!opened) co_return unexpected(std::move(opened).error());
  // The member joins the team only after its session opened, so a failed open changes nothing; an
  // id already present gets the new role, a new mailbox and the new executor.
  team_.add_member(member_id, role);
  executors_[member_id] = std::move(*opened);
  co_return Result<void, CodeError>{};
}

rt::Task<Result<void, CodeError>> TeamRunner::add_lead(std::string definition,
                                                       MemberOptions options) {
  co_return co_await add("lead", TeamRole::Lead, std::move(definition), std::move(options));
}

rt::Task<Result<void, CodeError>> TeamRunner::add_worker(std::string definition,
                                                         MemberOptions options) {
  // A failed add keeps the number drawn, so the next worker gets the next one.
  std::string id = fmt::format("worker-{}", ++worker_count_);
  co_return co_await add(std::move(id), TeamRole::Worker, std::move(definition),
                         std::move(options));
}

rt::Task<Result<void, CodeError>> TeamRunner::add_reviewer(std::string definition,
                                                           MemberOptions options) {
  co_return co_await add("reviewer", TeamRole::Reviewer, std::move(definition),
                         std::move(options));
}

Result<void, CodeError> TeamRunner::bind_session(const std::string& member_id,
                                                 MemberExecutorHandle executor) {
  if (!team_.role_of(member_id)) {
    return unexpected(
        internal(fmt::format("member '{}' not found in team '{}'", member_id, team_.name())));
  }
  executors_[member_id] = std::move(executor);
  return {};
}

rt::Task<Result<void, CodeError>> TeamRunner::bind_agent(std::string member_id,
                                                         MemberSessionFactoryHandle sessions,
                                                         std::string definition) {
  Result<MemberExecutorHandle, CodeError> opened =
      co_await sessions->open(std::move(definition), MemberOptions{});
  if (!opened) co_return unexpected(std::move(opened).error());
  co_return bind_session(member_id, std::move(*opened));
}

MemberExecutorHandle TeamRunner::executor_of(const std::string& member_id) const {
  auto it = executors_.find(member_id);
  return it == executors_.end() ? nullptr : it->second;
}

rt::Task<Result<TeamRunResult, CodeError>> TeamRunner::run_until_done(std::string goal) {
  const std::vector<std::string> leads = team_.members_with_role(TeamRole::Lead);
  if (leads.empty()) co_return unexpected(internal("team has no Lead member"));
  // The first Lead in order of addition is used; any other lead is never asked.
  const std::string lead = leads.front();
  MemberExecutorHandle lead_executor = executor_of(lead);
  if (!lead_executor) {
    co_return unexpected(internal(fmt::format("no executor bound for lead member '{}'", lead)));
  }
  Result<std::string, CodeError> reply = co_await lead_executor->execute(team_lead_prompt(goal));
  if (!reply) co_return unexpected(std::move(reply).error());
  Result<std::vector<std::string>, std::string> tasks = parse_lead_tasks(*reply);
  if (!tasks) co_return unexpected(internal(std::move(tasks).error()));

  const TeamTaskBoardHandle& board = team_.task_board();
  std::size_t posted = 0;
  for (std::string& description : *tasks) {
    // The board belongs to the team and is never emptied, so tasks of an earlier run still sit on
    // it and count toward its capacity.
    if (board->post(std::move(description), lead)) {
      ++posted;
    } else {
      OVRIN_WARN(kTeamsLogTarget, "task board is full ({} tasks); a task of the lead was dropped",
                 TeamTaskBoard::kCapacity);
    }
  }
  // A lead that returns no tasks is not an error; the run goes on with whatever the board already
  // holds.
  if (!tasks->empty() && posted == 0) {
    co_return unexpected(
        internal(fmt::format("task board is full ({} tasks)", TeamTaskBoard::kCapacity)));
  }

  const rt::Duration poll = rt::saturating_millis(team_.config().poll_interval_ms);
  const uint64_t limit = team_.config().max_rounds;
  std::vector<std::pair<std::string, MemberExecutorHandle>> workers;
  for (const std::string& id : team_.members_with_role(TeamRole::Worker)) {
    if (MemberExecutorHandle e = executor_of(id)) workers.emplace_back(id, std::move(e));
  }
  MemberExecutorHandle reviewer;
  const std::vector<std::string> reviewers = team_.members_with_role(TeamRole::Reviewer);
  if (!reviewers.empty()) reviewer = executor_of(reviewers.front());

  uint64_t rounds = 0;
  // With max_rounds 0 the loop never runs, so the posted tasks stay Open and rounds stays 0.
  for (uint64_t round = 0; round < limit; ++round) {
    {
      // Destroying the set aborts the workers, so an abandoned run takes them along.
      rt::JoinSet<void> running;
      for (const auto& [id, executor] : workers)
        running.spawn(worker_loop(id, executor, board, poll, limit));
      for (;;) {
        std::optional<Result<void, rt::JoinError>> ended = co_await running.join_next();
        if (!ended) break;
      }
    }
    // rounds sums review passes, not rounds of this loop: max_rounds 2 with a reviewer that always
    // rejects adds 2 per round, 4 in all.
    if (reviewer) rounds += co_await review_loop(reviewer, board, poll, limit);
    // With no reviewer nothing is ever rejected, so the run stops after one round and the reviewed
    // tasks stay InReview, in neither list of the result.
    if (board->stats().rejected == 0) break;
  }
  TeamRunResult result{board->by_status(TeamTaskStatus::Done),
                       board->by_status(TeamTaskStatus::Rejected), rounds};
  co_return result;
}

}  // namespace ovrin::code
