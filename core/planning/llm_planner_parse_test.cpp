/*
 * Unit tests for the planner's model-free functions: the fixed system texts, the achievement
 * question, JSON narrowing, the three reply parsers and the fallbacks. Most tests are tables of
 * inputs with expected outcomes, and each loop streams the input into the failure output so a
 * failing row names itself. Parse failures are checked through failure_of, which returns the
 * top-level message and also asserts that a cause was kept.
 */
#include "core/planning/llm_planner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/time/clock.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {
namespace {

// Wall-clock seconds, used to bracket the created_at stamp that a parsed goal receives.
int64_t now_seconds() { return time::unix_seconds(time::SystemClock{}.now_utc()); }

TEST(PlannerPrompts, SystemTextsEndEveryLineWithCrLf) {
  struct Case {
    std::string_view text;
    std::size_t bytes;
  };
  // The byte counts pin each text exactly, so any edit to wording or line endings must update
  // them.
  for (const Case& c : {Case{LlmPlanner::kGoalExtractionSystem, 259},
                        Case{LlmPlanner::kPlanCreationSystem, 387},
                        Case{LlmPlanner::kAchievementCheckSystem, 250}}) {
    EXPECT_EQ(c.text.size(), c.bytes) << c.text;
    EXPECT_TRUE(c.text.ends_with("}\r\n"));
    std::size_t lf = 0;
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      if (c.text[i] != '\n') continue;
      ++lf;
      // Each LF must follow a CR; with the count of two, this fixes exactly two CR LF line breaks
      // per text.
      EXPECT_TRUE(i > 0 && c.text[i - 1] == '\r');
    }
    EXPECT_EQ(lf, 2u);
  }
}

TEST(PlannerPrompts, AchievementMessage) {
  AgentGoal goal = AgentGoal::make("Ship it").with_criteria({"tests pass", "docs"});
  EXPECT_EQ(LlmPlanner::achievement_check_message(goal, "All done"),
            "Goal: Ship it\nSuccess Criteria: tests pass; docs\nCurrent State: All done");
  // A goal with no criteria and an empty state still keeps both labels and both line breaks.
  EXPECT_EQ(LlmPlanner::achievement_check_message(AgentGoal::make("g"), ""),
            "Goal: g\nSuccess Criteria: \nCurrent State: ");
}

TEST(ExtractJson, Table) {
  struct Case {
    std::string reply;
    std::string extracted;
  };
  // Rows cover a bare object, a fenced block, prose around nested braces, no braces, braces in the
  // wrong order, a lone open brace, and two objects that stay joined with the text between them.
  // The last row shows trim removing Unicode spaces (ideographic and no-break), not only ASCII
  // ones.
  const std::vector<Case> cases = {
      {"{\"a\":1}", "{\"a\":1}"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"Here you go: {\"a\":{\"b\":2}} hope it helps.", "{\"a\":{\"b\":2}}"},
      {"  \n no braces at all \t", "no braces at all"},
      {"} before {", "} before {"},
      {"only { open", "only { open"},
      {"{a} and {b}", "{a} and {b}"},
      {"\u3000{}\u00a0", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(LlmPlanner::extract_json(c.reply), c.extracted) << c.reply;
}

// Outcome of a parse: the error's message and whether it kept a cause.
template <class T>
std::string failure_of(const Result<T, GeneralError>& r) {
  // A success yields an empty string, which never equals the expected messages, so a parse that
  // succeeds still fails the check.
  if (r) return "";
  EXPECT_NE(r.error().cause(), nullptr);
  return r.error().message();
}

TEST(ParseGoal, WellFormedAndFenced) {
  int64_t before = now_seconds();
  // The second reply is fenced, spaced and carries an unknown field, which the decoder ignores.
  for (std::string_view reply :
       {R"({"description":"Fix the bug","success_criteria":["tests pass","no warnings"]})",
        "```json\n{\"description\": \"Fix the bug\", \"success_criteria\": [\"tests pass\", "
        "\"no warnings\"], \"extra\": 1}\n```"}) {
    auto goal = LlmPlanner::parse_goal(reply);
    ASSERT_TRUE(goal) << reply;
    EXPECT_EQ(goal->description, "Fix the bug");
    EXPECT_EQ(goal->success_criteria, (std::vector<std::string>{"tests pass", "no warnings"}));
    EXPECT_EQ(goal->progress, 0.0f);
    EXPECT_FALSE(goal->achieved);
    // created_at is stamped at parse time, so it must fall between the two clock reads.
    EXPECT_GE(goal->created_at, before);
    EXPECT_LE(goal->created_at, now_seconds());
  }
  auto empty = LlmPlanner::parse_goal(R"({"description":"d","success_criteria":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->success_criteria.empty());
}

TEST(ParseGoal, MalformedRepliesFail) {
  // Each row fails decoding: missing or null criteria, a non-object, trailing text or a second
  // object kept by the last-brace cut, a braced note before the object, a duplicate key, and a key
  // in the wrong case. The two braceless replies reach the decoder whole.
  const std::vector<std::string> replies = {
      R"({"description":"d"})",
      R"({"description":"d","success_criteria":null})",
      R"("just a string")",
      R"({"description":"d","success_criteria":[]} and then } more)",
      R"({"description":"d","success_criteria":[]} {"description":"e","success_criteria":[]})",
      R"(Note {this}: {"description":"d","success_criteria":[]})",
      R"({"description":"d","description":"e","success_criteria":[]})",
      R"({"Description":"d","success_criteria":[]})",
      "no json here",
      "",
  };
  for (const std::string& reply : replies) {
    EXPECT_EQ(failure_of(LlmPlanner::parse_goal(reply)),
              "Failed to parse goal JSON from LLM response")
        << reply;
  }
  auto r = LlmPlanner::parse_goal(R"("just a string")");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().cause(), nullptr);
  // The cause carries the decoder's own wording about the expected type.
  EXPECT_NE(r.error().cause()->message().find("expected struct GoalResponse"), std::string::npos)
      << r.error().long_form();
}

TEST(ParsePlan, StepsAndToolsAreCopied) {
  // Step a omits dependencies and criteria, and step c sets tool and criteria to null. Both
  // decode, and the repeated bash in required_tools is dropped.
  auto plan = LlmPlanner::parse_plan(R"(```json
{
  "goal": "Refactor",
  "complexity": "VeryComplex",
  "steps": [
    {"id": "a", "description": "Look", "tool": "read"},
    {"id": "b", "description": "Write", "tool": "write", "dependencies": ["a"],
     "success_criteria": "compiles"},
    {"id": "c", "description": "Idle", "tool": null, "success_criteria": null}
  ],
  "required_tools": ["bash", "read", "bash"]
}
```)");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->goal, "Refactor");
  EXPECT_EQ(plan->complexity, Complexity::VeryComplex);
  EXPECT_EQ(plan->estimated_steps, 3u);
  EXPECT_EQ(plan->required_tools, (std::vector<std::string>{"bash", "read"}));
  ASSERT_EQ(plan->steps.size(), 3u);
  Task b = Task::make("b", "Write");
  b.tool = "write";
  b.dependencies = {"a"};
  b.success_criteria = "compiles";
  EXPECT_EQ(plan->steps[1], b);
  // A null tool and null criteria compare equal to a freshly made task, so nulls read as the
  // defaults.
  EXPECT_EQ(plan->steps[2], Task::make("c", "Idle"));
  // Status and priority come from Task::make, not from the reply.
  EXPECT_EQ(plan->steps[0].status, TaskStatus::Pending);
  EXPECT_EQ(plan->steps[0].priority, TaskPriority::Medium);
}

TEST(ParsePlan, ComplexityTextTable) {
  struct Case {
    std::string text;
    Complexity complexity;
  };
  const std::vector<Case> cases = {{"Simple", Complexity::Simple},
                                   {"Medium", Complexity::Medium},
                                   {"Complex", Complexity::Complex},
                                   {"VeryComplex", Complexity::VeryComplex},
                                   {"complex", Complexity::Medium},
                                   {"medium", Complexity::Medium},
                                   {"Very Complex", Complexity::Medium},
                                   {"", Complexity::Medium}};
  for (const Case& c : cases) {
    // required_tools is absent here, which decodes to an empty list rather than an error.
    auto plan = LlmPlanner::parse_plan(R"({"goal":"g","complexity":")" + c.text +
                                       R"(","steps":[]})");
    ASSERT_TRUE(plan) << c.text;
    EXPECT_EQ(plan->complexity, c.complexity) << c.text;
    EXPECT_TRUE(plan->steps.empty());
    EXPECT_EQ(plan->estimated_steps, 0u);
    EXPECT_TRUE(plan->required_tools.empty());
  }
}

TEST(ParsePlan, MalformedRepliesFail) {
  // These all fail: missing steps or complexity, a step without a description, a numeric id, null
  // steps or required_tools, and a stray closing brace after the object.
  const std::vector<std::string> replies = {
      R"({"goal":"g","complexity":"Simple"})",
      R"({"goal":"g","steps":[]})",
      R"({"goal":"g","complexity":"Simple","steps":[{"id":"1"}]})",
      R"({"goal":"g","complexity":"Simple","steps":[{"id":1,"description":"d"}]})",
      R"({"goal":"g","complexity":"Simple","steps":null})",
      R"({"goal":"g","complexity":"Simple","steps":[],"required_tools":null})",
      R"({"goal":"g","complexity":"Simple","steps":[]}})",
  };
  for (const std::string& reply : replies) {
    EXPECT_EQ(failure_of(LlmPlanner::parse_plan(reply)),
              "Failed to parse plan JSON from LLM response")
        << reply;
  }
}

TEST(ParseAchievement, Table) {
  struct Case {
    std::string reply;
    bool ok;
    AchievementResponse expected;
  };
  // Accepted rows show clamping in both directions, prose before the object, an integer progress
  // read as a float, and absent remaining_criteria read as empty. Rejected rows have a string
  // where a number or bool belongs, a missing progress, or a null list.
  const std::vector<Case> cases = {
      {R"({"achieved":true,"progress":0.4})", true, {true, 0.4f, {}}},
      {R"({"achieved":false,"progress":1.7,"remaining_criteria":["docs"]})", true,
       {false, 1.0f, {"docs"}}},
      {R"(Verdict: {"achieved":false,"progress":-0.2})", true, {false, 0.0f, {}}},
      {R"({"achieved":false,"progress":1})", true, {false, 1.0f, {}}},
      {R"({"achieved":true,"progress":"0.5"})", false, {}},
      {R"({"achieved":"true","progress":0.5})", false, {}},
      {R"({"achieved":true})", false, {}},
      {R"({"achieved":true,"progress":0.5,"remaining_criteria":null})", false, {}},
  };
  for (const Case& c : cases) {
    auto r = LlmPlanner::parse_achievement(c.reply);
    if (c.ok) {
      // On an unexpected failure, the error's long form is printed.
      ASSERT_TRUE(r) << c.reply << ": " << r.error().long_form();
      EXPECT_EQ(*r, c.expected) << c.reply;
    } else {
      EXPECT_EQ(failure_of(r), "Failed to parse achievement JSON from LLM response") << c.reply;
    }
  }
}

TEST(Fallbacks, Goal) {
  AgentGoal goal = LlmPlanner::fallback_goal("Make it faster");
  EXPECT_EQ(goal.description, "Make it faster");
  EXPECT_EQ(goal.success_criteria, (std::vector<std::string>{"Task is completed successfully",
                                                             "All requirements are met"}));
  EXPECT_FALSE(goal.achieved);
  EXPECT_EQ(goal.progress, 0.0f);
}

TEST(Fallbacks, PlanSizeFollowsPromptLength) {
  struct Case {
    std::size_t bytes;
    Complexity complexity;
    std::size_t steps;
  };
  const std::vector<Case> cases = {{0, Complexity::Simple, 2},    {49, Complexity::Simple, 2},
                                   {50, Complexity::Medium, 4},   {149, Complexity::Medium, 4},
                                   {150, Complexity::Complex, 7}, {299, Complexity::Complex, 7},
                                   {300, Complexity::VeryComplex, 10}};
  for (const Case& c : cases) {
    std::string prompt(c.bytes, 'x');
    ExecutionPlan plan = LlmPlanner::fallback_plan(prompt);
    EXPECT_EQ(plan.complexity, c.complexity) << c.bytes;
    ASSERT_EQ(plan.steps.size(), c.steps) << c.bytes;
    EXPECT_EQ(plan.estimated_steps, c.steps);
    EXPECT_EQ(plan.goal, prompt);
    EXPECT_TRUE(plan.required_tools.empty());
    // Every fallback step is ready at once because none has dependencies.
    EXPECT_EQ(plan.ready_tasks().size(), c.steps);
  }
  // Bytes, not characters: 17 three-byte characters make 51 bytes.
  std::string wide;
  for (int i = 0; i < 17; ++i) wide += "\u20ac";
  EXPECT_EQ(LlmPlanner::fallback_plan(wide).complexity, Complexity::Medium);

  ExecutionPlan plan = LlmPlanner::fallback_plan(std::string(60, 'y'));
  // The rendered description keeps the template's trailing CR LF.
  Task third = Task::make("step-3", "Execute step 3 of the plan\r\n");
  EXPECT_EQ(plan.steps[2], third);
}

TEST(Fallbacks, AchievementByKeywords) {
  AgentGoal goal = AgentGoal::make("g").with_criteria({"a", "b"});
  goal.progress = 0.3f;
  struct Case {
    std::string text;
    bool achieved;
  };
  // Matching is a case-insensitive substring search, so "Not done yet" and "INCOMPLETE" count as
  // achieved.
  const std::vector<Case> cases = {{"Not done yet", true},
                                   {"INCOMPLETE", true},
                                   {"All FINISHED.", true},
                                   {"Still working", false},
                                   {"", false}};
  for (const Case& c : cases) {
    AchievementResponse v = LlmPlanner::fallback_achievement(goal, c.text);
    if (c.achieved) {
      EXPECT_EQ(v, (AchievementResponse{true, 1.0f, {}})) << c.text;
    } else {
      // Without a keyword, the goal's progress of 0.3 and both criteria come back unchanged.
      EXPECT_EQ(v, (AchievementResponse{false, 0.3f, {"a", "b"}})) << c.text;
    }
  }
}

}  // namespace
}  // namespace ovrin::code
