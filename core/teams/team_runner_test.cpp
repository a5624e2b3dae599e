/*
 * Tests the prompt text, the lead-reply parser, the verdict rule and whole TeamRunner runs against
 * scripted members bound straight to a team, with short polls and max_rounds chosen per test.
 * rt::testing::run drives each run to completion, and the round tests check the exact number of
 * review passes the runner adds up.
 */
#include "core/teams/team_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using rt::testing::run;

TEST(TeamPrompts, AreByteExact) {
  // The goal's own "{goal}" survives, so text inserted by replace_all is not substituted again.
  EXPECT_EQ(team_lead_prompt("ship {goal}"),
            "You are the lead agent in a team. Your goal is: ship {goal}\r\n\r\n"
            "Decompose this goal into concrete, self-contained tasks for your team workers.\r\n"
            "Each task should be independently executable by an AI coding agent.\r\n\r\n"
            "Respond with ONLY valid JSON in this exact format:\r\n"
            "{{\"tasks\": [\"task description 1\", \"task description 2\", ...]}}\r\n\r\n"
            "No markdown, no explanation, just the JSON.\r\n");
  // "{task}" is replaced first, so the task text "do {result}" brings in a placeholder that the
  // "{result}" step then fills: both spots become r.
  EXPECT_EQ(team_review_prompt("do {result}", "r"),
            "Review the following completed task:\r\n\r\nTask: do r\r\nResult: r\r\n\r\n"
            "If the result satisfactorily completes the task, respond with \"APPROVED: <brief "
            "reason>\".\r\nIf the result is incomplete or incorrect, respond with \"REJECTED: "
            "<specific feedback for improvement>\".\r\n");
}

TEST(TeamPrompts, LeadReplyParser) {
  struct Case {
    std::string reply;
    std::vector<std::string> tasks;
    std::string error;
  };
  // Errors are checked by prefix only, so the JSON reader's own message after "failed to parse
  // lead JSON response: " may vary.
  const std::vector<Case> cases = {
      {"Sure: {\"tasks\": [\"a\", 1, \"b\"]} done", {"a", "b"}, ""},
      {"{{\"tasks\": [\"x\"]}}", {"x"}, ""},
      {"{\"tasks\": []}", {}, ""},
      {"no json", {}, "lead response contains no JSON object: no json"},
      {"{ open", {}, "lead response JSON object is unclosed"},
      {"} before {", {}, "failed to parse lead JSON response: "},
      {"{\"other\": 1}", {}, "lead JSON response missing 'tasks' array"},
      {"{\"tasks\": \"a\"}", {}, "lead JSON response missing 'tasks' array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = parse_lead_tasks(c.reply);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.tasks);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    }
  }
}

TEST(TeamPrompts, VerdictRule) {
  // "APPROVED then REJECTED" approves because only the first occurrence of each word is compared.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"APPROVED: fine", true},       {"Looks good. APPROVED", true},
      {"REJECTED: not APPROVED", false}, {"approved", false},
      {"neither", false},             {"APPROVED then REJECTED", true},
  };
  for (const auto& [verdict, approves] : cases) EXPECT_EQ(verdict_approves(verdict), approves) << verdict;
}

// Answers each prompt with `reply(prompt)` and records every prompt it was given.
class ScriptedMember final : public MemberExecutor {
 public:
  explicit ScriptedMember(std::function<Result<std::string, CodeError>(const std::string&)> reply)
      : reply_(std::move(reply)) {}
  // The prompt is recorded before the yield, and the yield lets other running members interleave
  // with this one.
  rt::Task<Result<std::string, CodeError>> execute(std::string prompt) const override {
    {
      std::lock_guard lock(mu_);
      prompts_.push_back(prompt);
    }
    co_await rt::yield_now();
    co_return reply_(prompt);
  }
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  std::function<Result<std::string, CodeError>(const std::string&)> reply_;
  mutable std::mutex mu_;
  // Mutable so the const execute can record, guarded by mu_ because workers run as separate tasks.
  mutable std::vector<std::string> prompts_;
};

std::shared_ptr<ScriptedMember> says(std::string text) {
  return std::make_shared<ScriptedMember>(
      [text](const std::string&) -> Result<std::string, CodeError> { return text; });
}

// In order: max_tasks 50, channel_buffer 8, the given max_rounds, and a 10 ms poll that keeps idle
// waits short.
TeamConfig fast(uint64_t rounds) { return TeamConfig{50, 8, rounds, 10}; }

// Members are added straight to the Team and bound with bind_session, so no session factory is
// needed; worker ids follow the "worker-N" form that add_worker makes.
TeamRunner team_of(TeamConfig config, std::shared_ptr<ScriptedMember> lead,
                   std::vector<std::shared_ptr<ScriptedMember>> workers,
                   std::shared_ptr<ScriptedMember> reviewer) {
  Team team("t", config);
  team.add_member("lead", TeamRole::Lead);
  for (std::size_t i = 0; i < workers.size(); ++i)
    team.add_member("worker-" + std::to_string(i + 1), TeamRole::Worker);
  if (reviewer) team.add_member("reviewer", TeamRole::Reviewer);
  TeamRunner runner(std::move(team));
  EXPECT_TRUE(runner.bind_session("lead", lead));
  for (std::size_t i = 0; i < workers.size(); ++i)
    EXPECT_TRUE(runner.bind_session("worker-" + std::to_string(i + 1), workers[i]));
  if (reviewer) {
    EXPECT_TRUE(runner.bind_session("reviewer", reviewer));
  }
  return runner;
}

TEST(TeamRunner, WorkersShareTheBoardAndEachTaskIsClaimedOnce) {
  std::string tasks = "{\"tasks\": [";
  for (int i = 0; i < 20; ++i) tasks += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  tasks += "]}";
  std::vector<std::shared_ptr<ScriptedMember>> workers;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(std::make_shared<ScriptedMember>(
        [](const std::string& p) -> Result<std::string, CodeError> { return "did " + p; }));
  }
  TeamRunner runner = team_of(fast(2), says(tasks), workers, says("APPROVED: ok"));
  TeamRunResult result = run(runner.run_until_done("goal")).value();
  EXPECT_EQ(result.done_tasks.size(), 20u);
  // Index 3 holds t3 because by_status keeps posting order.
  EXPECT_EQ(result.done_tasks[3].result, "did t3");
  EXPECT_EQ(result.rounds, 0u);  // the first pass left every task done
  std::multiset<std::string> worked;
  for (const auto& w : workers)
    for (const std::string& p : w->prompts()) worked.insert(p);
  // Each worker's prompt is the bare task description, so 20 prompts with 20 distinct values means
  // every task ran exactly once, on one worker.
  EXPECT_EQ(worked.size(), 20u);
  EXPECT_EQ(std::set<std::string>(worked.begin(), worked.end()).size(), 20u);
}

TEST(TeamRunner, RoundsArithmetic) {
  // Rejected every time: two rounds, each adding max_rounds review passes.
  {
    TeamRunner runner = team_of(fast(2), says("{\"tasks\": [\"a\"]}"), {says("r")},
                                says("REJECTED: no"));
    TeamRunResult result = run(runner.run_until_done("g")).value();
    EXPECT_TRUE(result.done_tasks.empty());
    ASSERT_EQ(result.rejected_tasks.size(), 1u);
    // Round one: the rejection keeps review_loop passing until it reaches 2. Round two: the worker
    // reclaims the task, the reviewer rejects it again, and 2 more passes follow before max_rounds
    // ends the run.
    EXPECT_EQ(result.rounds, 4u);
  }
  // Approved on the second review: done after the second round.
  {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto reviewer = std::make_shared<ScriptedMember>(
        [count](const std::string&) -> Result<std::string, CodeError> {
          // count is shared across calls, so the reviewer rejects on its first call and approves
          // from then on.
          return ++*count == 1 ? std::string("REJECTED") : std::string("APPROVED");
        });
    auto worker = std::make_shared<ScriptedMember>(
        [](const std::string&) -> Result<std::string, CodeError> {
          return unexpected(CodeError::llm("down"));
        });
    TeamRunner runner = team_of(fast(2), says("{\"tasks\": [\"a\"]}"), {worker}, reviewer);
    TeamRunResult result = run(runner.run_until_done("g")).value();
    ASSERT_EQ(result.done_tasks.size(), 1u);
    EXPECT_EQ(result.done_tasks[0].result, "execution error: LLM error: down");
    // 2 passes from the rejected first round plus 0 from the second, whose first pass leaves the
    // task Done.
    EXPECT_EQ(result.rounds, 2u);
  }
  // max_rounds 0: the lead is asked and its tasks posted, nobody works.
  {
    auto worker = says("r");
    TeamRunner runner = team_of(fast(0), says("{\"tasks\": [\"a\"]}"), {worker}, says("APPROVED"));
    TeamRunResult result = run(runner.run_until_done("g")).value();
    EXPECT_TRUE(result.done_tasks.empty());
    EXPECT_EQ(result.rounds, 0u);
    EXPECT_TRUE(worker->prompts().empty());
    // The round loop never ran, so the lead's task stays Open on the board.
    EXPECT_EQ(runner.team().task_board()->stats().open, 1u);
  }
}

TEST(TeamRunner, Failures) {
  {
    TeamRunner runner(Team("t", fast(2)));
    auto r = run(runner.run_until_done("g"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "team has no Lead member");
    EXPECT_EQ(run(runner.add_lead("general", {})).error().to_string(),
              "no default agent context; use TeamRunner::with_agent");
    EXPECT_EQ(runner.bind_session("ghost", says("x")).error().to_string(),
              "member 'ghost' not found in team 't'");
  }
  {
    Team team("t", fast(2));
    team.add_member("lead", TeamRole::Lead);
    TeamRunner runner(std::move(team));
    EXPECT_EQ(run(runner.run_until_done("g")).error().to_string(),
              "no executor bound for lead member 'lead'");
    ASSERT_TRUE(runner.bind_session("lead", says("no json here")));
    EXPECT_EQ(run(runner.run_until_done("g")).error().to_string(),
              "lead response contains no JSON object: no json here");
  }
  {
    // A board already full: none of the lead's tasks can be posted.
    std::string many = "{\"tasks\": [";
    for (int i = 0; i < 50; ++i) many += std::string(i ? "," : "") + "\"t\"";
    many += "]}";
    // No workers and no reviewer: the first run posts 50 tasks, nothing is rejected, and it ends
    // after one round with all 50 still Open.
    TeamRunner runner = team_of(fast(1), says(many), {}, nullptr);
    ASSERT_TRUE(run(runner.run_until_done("g")));
    // The board keeps those 50 tasks, so the second run can post none of the lead's and fails.
    auto again = run(runner.run_until_done("g"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "task board is full (50 tasks)");
  }
}

}  // namespace
}  // namespace ovrin::code
