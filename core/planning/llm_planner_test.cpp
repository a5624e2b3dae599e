/*
 * Checks the three planner questions (goal extraction, plan creation, achievement check) against a
 * scripted model that records each request. Each question is one Question entry holding its system
 * prompt, a well-formed reply, the user text it must send and its two error prefixes. Both tests
 * loop over the same list from questions(), so an entry added there is covered by both. The first
 * test checks what a good reply is read as and the shape of the single request. The second checks
 * how a failed call and a reply without JSON are reported.
 */
#include "core/planning/llm_planner.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/llm/scripted_llm_test_support.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {
namespace {

using namespace testing;

// One of the three questions, asked through a scripted model; the error text on failure.
struct Question {
  std::string_view name;
  std::string_view system;
  std::string good_reply;
  std::string expected_user;
  std::string call_failure;
  std::string parse_failure;
  // Asks the question; the outcome's display, or "ok: " and a summary of what was read.
  std::function<std::string(LlmClientHandle)> ask;
};

// Flattens the nested result of rt::block_on. The outer level fails only when the join fails, the
// inner level holds the planner's GeneralError. Turning every outcome into one string lets all
// three questions be compared against one map.
template <class T>
std::string outcome(Result<Result<T, GeneralError>, rt::JoinError> r,
                    std::function<std::string(const T&)> summary) {
  if (!r) return "join failed";
  if (!*r) return "error: " + r->error().long_form();
  return "ok: " + summary(**r);
}

// The goal is built once and captured by value in the achievement lambda, so the lambda stays
// valid after this function returns the vector.
std::vector<Question> questions() {
  const AgentGoal goal =
      AgentGoal::make("Ship it").with_criteria({"tests pass", "docs updated"});
  return {
      {"goal", LlmPlanner::kGoalExtractionSystem,
       "Here:\n```json\n{\"description\": \"Fix the bug\", \"success_criteria\": [\"green\"]}\n```",
       "fix the login bug", "LLM call failed during goal extraction",
       "Failed to parse goal JSON from LLM response",
       [](LlmClientHandle llm) {
         return outcome<AgentGoal>(
             rt::block_on(LlmPlanner::extract_goal(std::move(llm), "fix the login bug")),
             [](const AgentGoal& g) { return g.description + "|" + g.success_criteria.at(0); });
       }},
      {"plan", LlmPlanner::kPlanCreationSystem,
       R"({"goal": "g", "complexity": "Complex", "steps": [{"id": "a", "description": "do a"},)"
       R"( {"id": "b", "description": "do b", "dependencies": ["a"]}]})",
       "plan the release", "LLM call failed during plan creation",
       "Failed to parse plan JSON from LLM response",
       [](LlmClientHandle llm) {
         return outcome<ExecutionPlan>(
             rt::block_on(LlmPlanner::create_plan(std::move(llm), "plan the release")),
             [](const ExecutionPlan& p) {
               return p.goal + "|" + std::to_string(p.steps.size()) + "|" +
                      p.steps.at(1).dependencies.at(0);
             });
       }},
      {"achievement", LlmPlanner::kAchievementCheckSystem,
       R"({"achieved": true, "progress": 1.4})",
       "Goal: Ship it\nSuccess Criteria: tests pass; docs updated\nCurrent State: all green",
       "LLM call failed during achievement check",
       "Failed to parse achievement JSON from LLM response",
       [goal](LlmClientHandle llm) {
         // The expected user text lays out goal, criteria joined by "; " and state on three lines,
         // so check_achievement must format them exactly this way.
         return outcome<AchievementResponse>(
             rt::block_on(LlmPlanner::check_achievement(std::move(llm), goal, "all green")),
             [](const AchievementResponse& a) {
               // The reply's progress of 1.4 must read back as "1.000000", so the reader must cap
               // progress at 1. std::to_string always prints six decimals.
               return std::string(a.achieved ? "achieved" : "open") + "|" +
                      std::to_string(a.progress);
             });
       }},
  };
}

TEST(LlmPlannerTest, EachQuestionIsOneBareCompletion) {
  const std::map<std::string_view, std::string> read{
      {"goal", "ok: Fix the bug|green"},
      {"plan", "ok: g|2|a"},
      {"achievement", "ok: achieved|1.000000"},
  };
  for (const Question& q : questions()) {
    SCOPED_TRACE(q.name);
    auto llm = std::make_shared<ScriptedLlm>();
    llm->push(reply(text_reply(q.good_reply)));
    EXPECT_EQ(q.ask(llm), read.at(q.name));
    const std::vector<Request> asked = llm->requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].streaming);
    EXPECT_EQ(asked[0].system, std::optional<std::string>(std::string(q.system)));
    EXPECT_TRUE(asked[0].tools.empty());
    ASSERT_EQ(asked[0].messages.size(), 1u);
    EXPECT_EQ(asked[0].messages[0], Message::user(q.expected_user));
  }
}

TEST(LlmPlannerTest, FailuresNameTheQuestionOrTheParser) {
  for (const Question& q : questions()) {
    SCOPED_TRACE(q.name);
    auto down = std::make_shared<ScriptedLlm>(std::vector<Step>{fail("connection refused")});
    EXPECT_EQ(q.ask(down), "error: " + q.call_failure + ": connection refused");

    // A prose reply contains no JSON object, so reading fails. Only the prefix is compared because
    // the reader's own error text follows it.
    auto prose = std::make_shared<ScriptedLlm>();
    prose->push(reply(text_reply("I would rather not answer in JSON.")));
    const std::string parsed = q.ask(prose);
    // The parser's message first, the reader's own error beneath it.
    EXPECT_EQ(parsed.rfind("error: " + q.parse_failure + ": ", 0), 0u) << parsed;
  }
}

}  // namespace
}  // namespace ovrin::code
