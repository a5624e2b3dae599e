/*
 * Tests the planning records. It covers how Task is written and read, including the description
 * alias, defaults, the array form and exact error messages. It also covers the enum names, the
 * ExecutionPlan queries, AgentGoal creation with a fixed or system clock, and reading of model
 * replies into the planner's records. read_error returns the reader's message text, and golden
 * files hold the longer expected forms.
 */
#include "core/records/planning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/records/settings_test_support.hpp"
#include "platform/json/codec.hpp"
#include "platform/time/clock.hpp"

namespace ovrin::code {
namespace {

using ovrin::code::testing::golden;
using ovrin::code::testing::read_error;
namespace json = ovrin::json;

using ovrin::code::testing::ErrorCase;

// Each helper task gets the content "do <id>". DuplicateIdsUseTheFirstStep relies on that text to
// tell steps apart.
Task task(std::string id, TaskStatus status, std::vector<std::string> deps = {}) {
  Task t = Task::make(id, "do " + id);
  t.status = status;
  t.dependencies = std::move(deps);
  return t;
}

// --- Task ---

TEST(Task, OptionalPartsAreLeftOutWhenAbsent) {
  // An absent tool, empty dependencies and absent criteria are left out. Priority is written even
  // at its default.
  Task bare = Task::make("s1", "x");
  EXPECT_EQ(json::to_string(bare),
            R"({"id":"s1","content":"x","status":"pending","priority":"medium"})");
  // As a value the keys print in byte order.
  EXPECT_EQ(json::to_string(json::to_value(bare)),
            R"({"content":"x","id":"s1","priority":"medium","status":"pending"})");

  Task full = bare;
  full.status = TaskStatus::InProgress;
  full.priority = TaskPriority::High;
  full.tool = "bash";
  full.dependencies = {"s0"};
  full.success_criteria = "tests pass";
  EXPECT_EQ(json::to_string(full),
            R"({"id":"s1","content":"x","status":"in_progress","priority":"high","tool":"bash",)"
            R"("dependencies":["s0"],"success_criteria":"tests pass"})");
  // A round trip through pretty text must give back an equal task, both bare and full.
  for (const Task& t : {bare, full}) {
    auto back = json::from_str<Task>(json::to_pretty(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST(Task, ReadingDefaultsAndTheDescriptionKey) {
  // "description" is read as the content, and a missing priority takes the medium default.
  auto t = json::from_str<Task>(R"({"id":"s1","description":"x","status":"pending"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Task::make("s1", "x"));
  // A status written as a one-key object reads the same as the bare string. A null optional reads
  // as absent, and an unknown key with nested data is skipped.
  auto nulls = json::from_str<Task>(
      R"({"id":"s1","content":"x","status":{"failed":null},"tool":null,"success_criteria":null,)"
      R"("extra":{"deep":[[[]]]}})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->status, TaskStatus::Failed);
  EXPECT_EQ(nulls->tool, std::nullopt);
  // The array form needs id, content and status; the rest takes defaults.
  auto arr = json::from_str<Task>(R"(["s2","y","skipped","low"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->priority, TaskPriority::Low);
  EXPECT_EQ(arr->status, TaskStatus::Skipped);
}

TEST(Task, ReadingErrors) {
  // The column is where the reader stopped; for a missing field that is the closing brace, for
  // example column 30. "content" and its alias "description" count as the same field. The
  // array-length message names all 7 fields even though fewer are required.
  const std::vector<ErrorCase> cases = {
      {R"({"id":"s1","status":"pending"})", "missing field `content` at line 1 column 30"},
      {R"({"content":"x","status":"pending"})", "missing field `id` at line 1 column 34"},
      {R"({"id":"s1","content":"x","status":"done"})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`, `failed`, "
       "`skipped`, `cancelled` at line 1 column 40"},
      {R"({"id":"s1","content":"x","status":"pending","priority":"urgent"})",
       "unknown variant `urgent`, expected one of `high`, `medium`, `low` at line 1 column 63"},
      {R"({"id":"s1","content":"x","description":"y","status":"pending"})",
       "duplicate field `content` at line 1 column 38"},
      {R"({"id":"s1","id":"s2"})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":"s1","content":"x","status":null})", "expected value at line 1 column 35"},
      {R"(["s1","x"])",
       "invalid length 2, expected struct Task with 7 elements at line 1 column 10"},
      {R"("s1")", "invalid type: string \"s1\", expected struct Task at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Task>(c.text), c.error) << c.text;
}

// An element may be an object or an array. On failure, the error from the second element is
// reported and the third is never reached.
TEST(Task, ListReaderStopsAtTheFirstBadElement) {
  auto ok = json::from_str<std::vector<Task>>(
      R"([{"id":"a","content":"x","status":"pending"},["b","y","completed"]])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].status, TaskStatus::Completed);
  EXPECT_EQ(read_error<std::vector<Task>>(
                R"([{"id":"a","content":"x","status":"pending"},{"id":"b"},{"bad":1}])"),
            "missing field `content` at line 1 column 55");
}

// Complexity names keep their capitals, and reading is case-sensitive, so "simple" is rejected.
TEST(PlanningChoices, NamesAndValues) {
  EXPECT_EQ(task_status_name(TaskStatus::InProgress), "in_progress");
  EXPECT_EQ(task_status_name(TaskStatus::Cancelled), "cancelled");
  EXPECT_EQ(task_priority_name(TaskPriority::Medium), "medium");
  EXPECT_EQ(complexity_name(Complexity::VeryComplex), "VeryComplex");
  EXPECT_EQ(json::to_value(TaskStatus::Completed), json::Value("completed"));
  EXPECT_EQ(json::to_value(Complexity::Simple), json::Value("Simple"));
  EXPECT_EQ(read_error<Complexity>(R"("simple")"),
            "unknown variant `simple`, expected one of `Simple`, `Medium`, `Complex`, "
            "`VeryComplex` at line 1 column 8");
}

// --- ExecutionPlan ---

TEST(ExecutionPlan, ValueForm) {
  ExecutionPlan plan;
  plan.goal = "ship";
  plan.steps = {task("a", TaskStatus::Completed), task("b", TaskStatus::Pending, {"a"})};
  plan.steps[1].tool = "bash";
  plan.complexity = Complexity::VeryComplex;
  plan.push_required_tool("bash");
  plan.estimated_steps = 2;
  // The empty plan's direct text writes every key, including empty lists.
  EXPECT_EQ(json::to_string(json::to_value(plan)), golden("settings_plan_value.json"));
  ExecutionPlan empty;
  EXPECT_EQ(json::to_string(empty),
            R"({"goal":"","steps":[],"complexity":"Simple","required_tools":[],)"
            R"("estimated_steps":0})");
}

// An empty plan has nothing pending, so it is not deadlocked and its progress is 0.
TEST(ExecutionPlan, EmptyPlan) {
  ExecutionPlan plan;
  EXPECT_EQ(plan.pending_count(), 0u);
  EXPECT_TRUE(plan.ready_tasks().empty());
  EXPECT_FALSE(plan.has_deadlock());
  EXPECT_EQ(plan.progress(), 0.0f);
  EXPECT_EQ(plan.find_step("a"), std::nullopt);
}

std::vector<std::string> ready_ids(const ExecutionPlan& plan) {
  std::vector<std::string> ids;
  for (const Task* t : plan.ready_tasks()) ids.push_back(t->id);
  return ids;
}

// Completing a releases b. Progress goes from 0.5 to 1.0, and an unknown id changes nothing.
TEST(ExecutionPlan, DependenciesReleaseStepsAsTheyComplete) {
  ExecutionPlan plan;
  plan.steps = {task("a", TaskStatus::Pending), task("b", TaskStatus::Pending, {"a"})};
  EXPECT_EQ(ready_ids(plan), std::vector<std::string>{"a"});
  plan.set_task_status("a", TaskStatus::Completed);
  EXPECT_EQ(ready_ids(plan), std::vector<std::string>{"b"});
  EXPECT_EQ(plan.progress(), 0.5f);
  plan.set_task_status("b", TaskStatus::Completed);
  EXPECT_TRUE(ready_ids(plan).empty());
  EXPECT_EQ(plan.progress(), 1.0f);
  EXPECT_FALSE(plan.has_deadlock());
  plan.set_task_status("zzz", TaskStatus::Failed);  // no such step: nothing changes
  EXPECT_EQ(plan.pending_count(), 0u);
}

TEST(ExecutionPlan, Deadlocks) {
  struct Case {
    const char* name;
    std::vector<Task> steps;
    bool deadlock;
  };
  // Failed and Skipped dependencies block as surely as missing ones. A plan with no pending step
  // is never deadlocked, even with a missing dependency.
  const std::vector<Case> cases = {
      {"missing dependency", {task("a", TaskStatus::Pending, {"nope"})}, true},
      {"self dependency", {task("a", TaskStatus::Pending, {"a"})}, true},
      {"failed dependency",
       {task("a", TaskStatus::Failed), task("b", TaskStatus::Pending, {"a"})},
       true},
      {"skipped dependency",
       {task("a", TaskStatus::Skipped), task("b", TaskStatus::Pending, {"a"})},
       true},
      {"another step still ready",
       {task("a", TaskStatus::Failed), task("b", TaskStatus::Pending, {"a"}),
        task("c", TaskStatus::Pending)},
       false},
      {"nothing pending", {task("a", TaskStatus::InProgress, {"nope"})}, false},
  };
  for (const auto& c : cases) {
    ExecutionPlan plan;
    plan.steps = c.steps;
    EXPECT_EQ(plan.has_deadlock(), c.deadlock) << c.name;
  }
}

// Step y's dependency resolves to the first x, which is pending, so only that x is ready.
// find_step gives position 1, and set_task_status changes only steps[0].
TEST(ExecutionPlan, DuplicateIdsUseTheFirstStep) {
  ExecutionPlan plan;
  plan.steps = {task("x", TaskStatus::Pending), task("x", TaskStatus::Completed),
                task("y", TaskStatus::Pending, {"x"})};
  plan.steps[1].content = "second";
  // y depends on the first x, which is pending.
  EXPECT_EQ(ready_ids(plan), (std::vector<std::string>{"x"}));
  auto found = plan.find_step("x");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.content, "do x");
  EXPECT_EQ(found->second, 1u);
  auto y = plan.find_step("y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->second, 3u);
  plan.set_task_status("x", TaskStatus::Cancelled);
  EXPECT_EQ(plan.steps[0].status, TaskStatus::Cancelled);
  EXPECT_EQ(plan.steps[1].status, TaskStatus::Completed);
}

TEST(ExecutionPlan, ProgressCountsOnlyCompletedSteps) {
  ExecutionPlan plan;
  plan.steps = {task("a", TaskStatus::Completed), task("b", TaskStatus::Failed),
                task("c", TaskStatus::Pending), task("d", TaskStatus::Pending)};
  // The failed step adds nothing: 1 completed of 4 gives 0.25.
  EXPECT_EQ(plan.progress(), 0.25f);
  EXPECT_EQ(plan.pending_count(), 2u);
}

TEST(ExecutionPlan, RequiredToolsStayFreeOfRepeats) {
  ExecutionPlan plan;
  plan.push_required_tool("bash");
  plan.push_required_tool("bash");
  plan.push_required_tool("Bash");
  // The repeat is dropped but the differently cased name is kept.
  EXPECT_EQ(plan.required_tools, (std::vector<std::string>{"bash", "Bash"}));
}

// --- AgentGoal ---

TEST(AgentGoal, NewGoalValueForm) {
  // The fake clock is set 999 ms past a whole second, to show the fraction being dropped.
  ovrin::time::FakeClock clock(ovrin::time::from_unix_millis(1'700'000'000'999));
  AgentGoal g = AgentGoal::make("fix the build", clock);
  EXPECT_EQ(g.created_at, 1'700'000'000);  // the sub-second part is dropped
  EXPECT_EQ(json::to_string(json::to_value(g)),
            R"({"achieved":false,"achieved_at":null,"created_at":1700000000,)"
            R"("description":"fix the build","progress":0.0,"success_criteria":[]})");

  g.with_criteria({"compiles", "tests pass"});
  g.progress = 0.1f;
  g.achieved = true;
  g.achieved_at = 1'700'000'100;
  EXPECT_EQ(json::to_string(g),
            R"({"description":"fix the build","success_criteria":["compiles","tests pass"],)"
            R"("progress":0.1,"achieved":true,"created_at":1700000000,"achieved_at":1700000100})");
  // A value widens the 32-bit float.
  EXPECT_EQ(json::to_string(json::to_value(g)["progress"]), "0.10000000149011612");
  g.progress = std::numeric_limits<float>::quiet_NaN();
  // The value form writes NaN as null.
  EXPECT_TRUE(json::to_value(g)["progress"].is_null());
}

// The stored second must fall between two system-clock readings taken around the call. This also
// exercises the rvalue with_criteria chain.
TEST(AgentGoal, MakeUsesTheSystemClock) {
  int64_t before = ovrin::time::unix_seconds(ovrin::time::SystemClock{}.now_utc());
  AgentGoal g = AgentGoal::make("x").with_criteria({"a"});
  int64_t after = ovrin::time::unix_seconds(ovrin::time::SystemClock{}.now_utc());
  EXPECT_GE(g.created_at, before);
  EXPECT_LE(g.created_at, after);
  EXPECT_EQ(g.success_criteria, std::vector<std::string>{"a"});
  EXPECT_FALSE(g.achieved_at);
}

// --- Planner replies ---

TEST(PlanResponse, ReadsAModelReply) {
  // The unknown "explanation" key is ignored, complexity stays as free text, and missing
  // required_tools defaults to empty. A null success_criteria reads as absent.
  auto p = json::from_str<PlanResponse>(R"({
    "goal": "g", "complexity": "very complex", "explanation": "skipped",
    "steps": [{"id": "1", "description": "look"},
              {"id": "2", "description": "fix", "tool": "edit", "dependencies": ["1"],
               "success_criteria": null}]
  })");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->complexity, "very complex");
  EXPECT_TRUE(p->required_tools.empty());
  ASSERT_EQ(p->steps.size(), 2u);
  EXPECT_EQ(p->steps[0], (StepResponse{"1", "look", std::nullopt, {}, std::nullopt}));
  EXPECT_EQ(p->steps[1].tool, "edit");
  EXPECT_EQ(p->steps[1].dependencies, std::vector<std::string>{"1"});

  // A two-element array fills id and description, and the rest take defaults, so it equals the
  // first object step.
  auto arr = json::from_str<StepResponse>(R"(["1","look"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, p->steps[0]);
}

// GoalResponse criteria have no default, so they can be neither missing nor null. progress must be
// a JSON number: a string is rejected, while an integer is accepted. Text after the object is an
// error.
TEST(PlannerReplies, ReadingErrors) {
  EXPECT_EQ(read_error<PlanResponse>(R"({"goal":"g","complexity":"Simple"})"),
            "missing field `steps` at line 1 column 34");
  EXPECT_EQ(read_error<PlanResponse>(R"("plan")"),
            "invalid type: string \"plan\", expected struct PlanResponse at line 1 column 6");
  EXPECT_EQ(read_error<PlanResponse>(R"({"goal":"g","complexity":"c","steps":[]} trailing)"),
            "trailing characters at line 1 column 42");
  EXPECT_EQ(read_error<PlanResponse>(R"(["g","c"])"),
            "invalid length 2, expected struct PlanResponse with 4 elements at line 1 column 9");
  EXPECT_EQ(read_error<PlanResponse>(R"({"goal":"g","complexity":"c","steps":[{"id":"1"}]})"),
            "missing field `description` at line 1 column 48");
  EXPECT_EQ(read_error<StepResponse>(R"(["1"])"),
            "invalid length 1, expected struct StepResponse with 5 elements at line 1 column 5");
  EXPECT_EQ(read_error<GoalResponse>(R"({"description":"d"})"),
            "missing field `success_criteria` at line 1 column 19");
  EXPECT_EQ(read_error<GoalResponse>(R"({"description":"d","success_criteria":null})"),
            "invalid type: null, expected a sequence at line 1 column 42");
  EXPECT_EQ(read_error<AchievementResponse>(R"({"achieved":"true","progress":1})"),
            "invalid type: string \"true\", expected a boolean at line 1 column 18");
  EXPECT_EQ(read_error<AchievementResponse>(R"({"achieved":true,"progress":"0.5"})"),
            "invalid type: string \"0.5\", expected f32 at line 1 column 33");
  EXPECT_EQ(read_error<AchievementResponse>(R"({"achieved":true})"),
            "missing field `progress` at line 1 column 17");
}

TEST(PlannerReplies, GoalAndAchievement) {
  auto g = json::from_str<GoalResponse>(R"({"description":"d","success_criteria":["a","b"]})");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (GoalResponse{"d", {"a", "b"}}));
  // An integer progress of 1 reads as 1.0f, and missing remaining_criteria defaults to empty.
  auto a = json::from_str<AchievementResponse>(R"({"achieved":false,"progress":1})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (AchievementResponse{false, 1.0f, {}}));
  auto b = json::from_str<AchievementResponse>(
      R"({"achieved":true,"progress":0.75,"remaining_criteria":["docs"]})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->progress, 0.75f);
  EXPECT_EQ(b->remaining_criteria, std::vector<std::string>{"docs"});
}

}  // namespace
}  // namespace ovrin::code
