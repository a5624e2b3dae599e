/*
 * Exercises AgentLoop's plan-execution and planning entry points against a scripted model, and
 * checks the conversation, events, hooks, logs and token usage that each run leaves. Helpers build
 * plans and step tasks. A responder answers each step prompt according to its description, and
 * run_to_end drives a run to completion on the runtime and then drains the event channel. The plan
 * tests cover dependent waves, parallel waves summed into one message, deadlocks, repeated ids,
 * sanitising and cancellation. The planning tests cover the planner's three questions, fallbacks,
 * hook count saturation and error reporting. WaitableHooks observes detached hook notifications,
 * and CancellingProvider cancels a run from inside a step's turn.
 */
#include "core/agent/agent_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "core/agent/loop_test_support.hpp"
#include "core/planning/llm_planner.hpp"
#include "core/security/security_provider.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAre;

// A guard against hangs only; nothing here waits for time to pass.
constexpr std::chrono::seconds kDeadline{20};

// Builds a step with the given id, content and dependency ids. With the default empty dependencies
// the step is ready in the first wave.
Task plan_step(std::string id, std::string content, std::vector<std::string> deps = {}) {
  Task t = Task::make(std::move(id), std::move(content));
  t.dependencies = std::move(deps);
  return t;
}

// Sets estimated_steps from the step count so the plan's own estimate always matches the steps it
// carries.
ExecutionPlan make_plan(std::string goal, std::vector<Task> steps) {
  ExecutionPlan p;
  p.goal = std::move(goal);
  p.steps = std::move(steps);
  p.estimated_steps = p.steps.size();
  return p;
}

// Expected text of the user message a plan run appends. It holds the goal, a blank line, the
// instruction and the step lines, all separated by CRLF, and is used to build the expected
// conversation.
std::string plan_message(std::string_view goal, std::string_view step_lines) {
  return fmt::format("Goal: {}\r\n\r\nExecute the following plan step by step:\r\n{}\r\n", goal,
                     step_lines);
}

// The description a step prompt "Execute step N: <description>\r\n" carries.
std::string step_description(const Request& r) {
  // Only the last user message matters: a step run's prompt is its newest user turn.
  std::string prompt = last_user_text(r);
  // The first ": " comes right after the step number, so a description that itself holds ": " is
  // kept whole. For example, "Execute step 12: a: b" yields "a: b".
  const size_t colon = prompt.find(": ");
  // Planner questions and any other prompt give an empty description, so step_answer answers them
  // with "finished ".
  if (!prompt.starts_with("Execute step ") || colon == std::string::npos) return {};
  std::string rest = prompt.substr(colon + 2);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
  return rest;
}

// Planner requests are recognised only by their system prompt matching one of the three LlmPlanner
// constants; step runs carry any other system prompt.
bool is_planner(const Request& r) {
  return r.system == std::string(LlmPlanner::kGoalExtractionSystem) ||
         r.system == std::string(LlmPlanner::kPlanCreationSystem) ||
         r.system == std::string(LlmPlanner::kAchievementCheckSystem);
}

// Step runs answer "finished <description>"; a description starting with "fail" makes the
// model fail, one starting with "block" streams a delta and then hangs until cancelled.
Step step_answer(const Request& r) {
  // For example, "fail now" fails, "block here" blocks, and "write code" answers "finished write
  // code".
  const std::string description = step_description(r);
  if (description.starts_with("fail")) return fail("model down");
  if (description.starts_with("block")) {
    // The single "working" delta shows up as a text_delta event. The mid-plan cancel test counts
    // these to know each blocked step is in flight before it cancels.
    return Step{Step::Kind::Block, {}, {StreamTextDelta{"working"}}, {}};
  }
  return reply(text_reply("finished " + description));
}

// The run's result together with every event it sent, collected after the run ended.
struct Outcome {
  Result<AgentResult, GeneralError> result;
  Events events;
};

// Runs `start(loop, events)` to its end, with an event channel unless `streaming` is false.
template <class Start>
Outcome run_to_end(const LoopFixture& f, Start start, bool streaming = true) {
  // Each call gets a fresh loop from the fixture, so cases in a loop do not share state.
  AgentLoop agent = f.loop();
  // The channel is read only after the run ends, so its capacity has to hold every event a single
  // run sends.
  auto [tx, rx] = rt::mpsc::channel<AgentEvent>(4096);
  std::optional<AgentEventSender> events;
  // Without streaming the run gets no sender, and the receiver then only sees a closed channel.
  if (streaming) events.emplace(std::move(tx));
  {
    // Destroys the test's own sender (already moved-from when streaming) so the only live sender
    // is the run's. drain can then see the channel close once the run drops it.
    [[maybe_unused]] auto drop = std::move(tx);
  }
  // The outer result reports a runtime join failure; the inner one is the run's own success or
  // error.
  Result<Result<AgentResult, GeneralError>, rt::JoinError> joined =
      rt::block_on(start(agent, std::move(events)));
  // A join failure becomes a GeneralError with no events, so callers handle one error shape.
  if (!joined) return {unexpected(GeneralError("join failed: " + joined.error().message())), {}};
  return {std::move(*joined), drain(rx)};
}

// Runs execute_plan with session "s1" by default and no cancellation token. The lambda is called
// once, so moving the captured arguments is sound.
Outcome run_plan(const LoopFixture& f, ExecutionPlan plan, std::vector<Message> history = {},
                 std::optional<std::string> session_id = std::string("s1")) {
  return run_to_end(f, [&](const AgentLoop& agent, std::optional<AgentEventSender> events) {
    return agent.execute_plan(std::move(history), std::move(plan), std::move(session_id),
                              std::move(events), std::nullopt);
  });
}

// Runs execute_with_planning with an empty history. The cancel token defaults to none, and session
// can be set to nullopt to test the no-session path.
Outcome run_planning(const LoopFixture& f, std::string prompt,
                     std::optional<std::string> session_id = std::string("s1"),
                     std::optional<rt::CancellationToken> cancel = std::nullopt) {
  return run_to_end(f, [&](const AgentLoop& agent, std::optional<AgentEventSender> events) {
    return agent.execute_with_planning({}, std::move(prompt), std::move(session_id),
                                       std::move(events), std::move(cancel));
  });
}

// Keeps only the agent target's messages at exactly the given level, so other targets' logs cannot
// affect the assertions.
std::vector<std::string> messages_at(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const log::Event& e : sink.events()) {
    if (e.target == kAgentLogTarget && e.level == level) out.push_back(e.message);
  }
  return out;
}

// Hooks that let a test wait, with a deadline, for a detached notification.
class WaitableHooks final : public HookExecutor {
 public:
  // Records the event under the lock, then notifies after releasing it so a waiter wakes without
  // contending. Returning continue_ lets the loop proceed.
  rt::Task<HookResult> fire(const HookEvent& event) const override {
    {
      std::lock_guard lock(mu_);
      fired_.push_back(event);
    }
    cv_.notify_all();
    co_return HookResult::continue_();
  }
  std::string debug_text() const override { return "WaitableHooks"; }

  // The first event fired that `match` accepts, waiting for it until the deadline.
  std::optional<HookEvent> wait_for(const std::function<bool(const HookEvent&)>& match) const {
    std::unique_lock lock(mu_);
    std::optional<HookEvent> found;
    cv_.wait_for(lock, kDeadline, [&] {
      for (const HookEvent& e : fired_) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Returns a copy taken under the lock, so callers can iterate it while hooks keep firing.
  std::vector<HookEvent> fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  // These members are mutable because fire and wait_for are const, as the HookExecutor interface
  // requires.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<HookEvent> fired_;
};

// --- plan execution ---

TEST(PlanExecutionTest, LinearPlanRunsOneStepPerWaveInTheSharedConversation) {
  // Two steps where b depends on a, so each wave holds one step and both run on the same growing
  // conversation.
  LoopFixture f;
  // Goal tracking adds a goal_progress event after each step.
  f.config.goal_tracking = true;
  f.llm->respond(step_answer);
  Outcome out = run_plan(f, make_plan("ship", {plan_step("a", "write code"),
                                               plan_step("b", "test it", {"a"})}),
                         {Message::user("earlier")});
  ASSERT_TRUE(out.result) << out.result.error().long_form();
  const AgentResult& r = *out.result;
  // The plan's text is the last step's answer.
  EXPECT_EQ(r.text, "finished test it");
  // Each scripted reply costs 15 tokens (10 prompt plus 5 completion), so 2 × 15 = 30.
  EXPECT_EQ(r.usage.total_tokens, 30u);
  EXPECT_FALSE(r.usage.cache_read_tokens.has_value());

  // History first, then the plan message, then each step's prompt and answer in order.
  const std::vector<Message> expected{
      Message::user("earlier"),
      Message::user(plan_message("ship", "1. write code\n2. test it")),
      Message::user("Execute step 1: write code\r\n"),
      text_reply("finished write code").message,
      Message::user("Execute step 2: test it\r\n"),
      text_reply("finished test it").message,
  };
  EXPECT_EQ(r.messages, expected);
  // The second step's model sees everything the first one added.
  const std::vector<Request> asked = f.llm->requests();
  ASSERT_EQ(asked.size(), 2u);
  // The second request holds everything except its own answer, which did not exist yet.
  EXPECT_EQ(asked[1].messages, std::vector<Message>(expected.begin(), expected.end() - 1));

  // The tag sequence for one step; it appears twice in the expected list because there are two
  // steps.
  const std::vector<std::string> one_step{"step_start", "agent_start", "turn_start", "turn_end",
                                          "agent_end",  "step_end",    "goal_progress"};
  std::vector<std::string> tags = one_step;
  tags.insert(tags.end(), one_step.begin(), one_step.end());
  EXPECT_EQ(out.events.tags(), tags);
  EXPECT_EQ(out.events.all<agent_events::StepStart>(),
            (std::vector<agent_events::StepStart>{{"a", "write code", 1, 2},
                                                   {"b", "test it", 2, 2}}));
  EXPECT_EQ(out.events.all<agent_events::StepEnd>(),
            (std::vector<agent_events::StepEnd>{{"a", TaskStatus::Completed, 1, 2},
                                                 {"b", TaskStatus::Completed, 2, 2}}));
  // Progress is completed over total: 1/2 gives 0.5 and 2/2 gives 1.0.
  EXPECT_EQ(out.events.all<agent_events::GoalProgress>(),
            (std::vector<agent_events::GoalProgress>{{"ship", 0.5f, 1, 2}, {"ship", 1.0f, 2, 2}}));
  EXPECT_TRUE(out.events.closed);
}

// Twelve steps with no dependencies form a single wave.
TEST(PlanExecutionTest, ParallelWaveRunsOnCopiesAndIsSummedUpInByteOrder) {
  LoopFixture f;
  f.llm->respond(step_answer);
  std::vector<Task> steps;
  for (int n = 1; n <= 12; ++n) {
    steps.push_back(plan_step(fmt::format("s{}", n), fmt::format("c{}", n)));
  }
  Outcome out = run_plan(f, make_plan("many", steps));
  ASSERT_TRUE(out.result) << out.result.error().long_form();

  std::string lines;
  // Summary lines follow the ids' byte order, so "s10" to "s12" sort between "s1" and "s2".
  for (int n : {1, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9}) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("- Step {} (s{}): finished c{}", n, n, n);
  }
  const std::string summary = "The following steps were executed in parallel:\r\n" + lines +
                              "\r\n\r\nContinue with the next steps.\r\n";
  // Only the plan message and the summary are kept; each step's prompt and answer stay on its own
  // copy.
  ASSERT_EQ(out.result->messages.size(), 2u);
  EXPECT_EQ(out.result->messages[1], Message::user(summary));
  EXPECT_EQ(out.result->text, summary);
  // Twelve replies at 15 tokens each.
  EXPECT_EQ(out.result->usage.total_tokens, 12u * 15u);

  // Each step saw the plan message and its own prompt only.
  const std::vector<Request> asked = f.llm->requests();
  ASSERT_EQ(asked.size(), 12u);
  // Each copy starts from the plan message alone, so one step never sees another's turns.
  for (const Request& r : asked) {
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0], out.result->messages[0]);
  }

  // Every step_start, in plan order, before any step's own events.
  const std::vector<std::string> tags = out.events.tags();
  ASSERT_GE(tags.size(), 12u);
  // All twelve step_start events come before any step's own events, in plan order.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(tags[i], "step_start") << i;
  const std::vector<agent_events::StepStart> starts = out.events.all<agent_events::StepStart>();
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i].step_number, i + 1);
  EXPECT_EQ(out.events.all<agent_events::StepEnd>().size(), 12u);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "agent_end"), 12);
  // The last event is a step_end, since no run-level event follows a plain plan.
  EXPECT_EQ(tags.back(), "step_end");
  // Goal tracking is off here, so there are no progress events.
  EXPECT_TRUE(out.events.all<agent_events::GoalProgress>().empty());
  EXPECT_TRUE(out.events.closed);
}

TEST(PlanExecutionTest, StepPromptsFillTheNumberBeforeTheDescription) {
  LoopFixture f;
  f.llm->respond(step_answer);
  // One wave of seven steps; the descriptions show the template's edge cases.
  const std::vector<std::string> descriptions{"", "keep {step_num}", "c", "d", "e", "f",
                                              "Write tests"};
  std::vector<Task> steps;
  for (size_t i = 0; i < descriptions.size(); ++i) {
    steps.push_back(plan_step(fmt::format("s{}", i + 1), descriptions[i]));
  }
  Outcome out = run_plan(f, make_plan("g", steps));
  ASSERT_TRUE(out.result) << out.result.error().long_form();
  std::vector<std::string> prompts;
  for (const Request& r : f.llm->requests()) prompts.push_back(last_user_text(r));
  // The seven steps run as one wave, so request order is not fixed and only membership is checked.
  EXPECT_THAT(prompts, IsSupersetOf({std::string("Execute step 1: \r\n"),
                                     std::string("Execute step 2: keep {step_num}\r\n"),
                                     std::string("Execute step 7: Write tests\r\n")}));
  EXPECT_EQ(prompts.size(), 7u);
}

TEST(PlanExecutionTest, PlansThatCannotFinishStillReturnAResult) {
  // `text` is the answer; for a plan none of whose steps completed, the run's error instead.
  struct Case {
    std::string name;
    ExecutionPlan plan;
    std::string text;
    std::vector<agent_events::StepEnd> ends;
    std::optional<std::string> deadlock;
  };
  // The error text a step reports when both its streaming call and the non-streaming fallback
  // fail.
  const std::string step_error =
      "LLM call failed: LLM streaming call failed (model down); non-streaming fallback also failed";
  const std::vector<Case> cases{
      {"failed step strands its dependents; none completed, so the plan fails",
       make_plan("g", {plan_step("a", "fail now"), plan_step("b", "b", {"a"}),
                       plan_step("c", "c", {"b"})}),
       step_error,
       {{"a", TaskStatus::Failed, 1, 3}},
       "Plan deadlock detected: 2 pending steps with unresolvable dependencies"},
      {"dependency on a missing step",
       make_plan("g", {plan_step("a", "x"), plan_step("b", "y", {"nope"})}),
       "finished x",
       {{"a", TaskStatus::Completed, 1, 2}},
       "Plan deadlock detected: 1 pending steps with unresolvable dependencies"},
      {"no steps; the goal keeps a placeholder it holds",
       make_plan("do {steps}", {}),
       "Goal: do \r\n\r\nExecute the following plan step by step:\r\n\r\n",
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    // The breaker threshold is 1 for every case, and the fixture is rebuilt per case so one case's
    // failures cannot trip another.
    f.config.circuit_breaker_threshold = 1;
    f.llm->respond(step_answer);
    log::CaptureSink sink;
    Outcome out = run_plan(f, c.plan);
    // Cases with no completed step expect the run itself to fail; the empty plan has no ends and
    // counts as succeeding.
    const bool none_completed =
        !c.ends.empty() && std::none_of(c.ends.begin(), c.ends.end(), [](const auto& e) {
          return e.status == TaskStatus::Completed;
        });
    if (none_completed) {
      ASSERT_FALSE(out.result);
      // The run fails with the failed step's error, since no step produced text.
      EXPECT_EQ(out.result.error().long_form(), c.text);
      // The run's own error comes last, after the step's.
      ASSERT_FALSE(out.events.items.empty());
      const auto* last = std::get_if<agent_events::Error>(&out.events.items.back());
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(last->message, c.text);
    } else {
      ASSERT_TRUE(out.result) << out.result.error().long_form();
      EXPECT_EQ(out.result->text, c.text);
    }
    EXPECT_EQ(out.events.all<agent_events::StepEnd>(), c.ends);
    const std::vector<std::string> warnings = messages_at(sink, log::Level::Warn);
    if (c.deadlock) {
      // Steps whose dependencies can never be met are reported with a Warn log giving their count,
      // rather than waited on.
      EXPECT_THAT(warnings, Contains(*c.deadlock));
    } else {
      // An empty plan runs no step, so it sends no events and uses no tokens.
      EXPECT_TRUE(out.events.items.empty());
      EXPECT_EQ(out.result->usage, TokenUsage{});
    }
    const std::vector<std::string> errors = messages_at(sink, log::Level::Error);
    // An Error log names the failed step, and it appears only in the case whose one step ended
    // Failed.
    const bool step_failed =
        std::any_of(errors.begin(), errors.end(), [](const std::string& m) {
          return m.starts_with("Plan step 'a' failed: LLM call failed");
        });
    EXPECT_EQ(step_failed, c.ends.size() == 1 && c.ends[0].status == TaskStatus::Failed);
  }
}

TEST(PlanExecutionTest, EveryStepCarriesTheSessionIdIntoItsHookEvents) {
  LoopFixture f;
  auto hooks = std::make_shared<FakeHooks>();
  f.config.hook_executor = hooks;
  f.llm->respond(step_answer);
  // One lone step, then a parallel wave of two.
  Outcome out = run_plan(f,
                         make_plan("g", {plan_step("a", "first"), plan_step("b", "left", {"a"}),
                                         plan_step("c", "right", {"a"})}),
                         {}, std::string("sess-9"));
  ASSERT_TRUE(out.result) << out.result.error().long_form();
  const std::vector<HookEvent> fired = hooks->fired();
  // One PrePrompt and one GenerateEnd per step, three steps in all.
  EXPECT_EQ(hooks->fired(HookEventType::PrePrompt).size(), 3u);
  EXPECT_EQ(hooks->fired(HookEventType::GenerateEnd).size(), 3u);
  // Every hook event, whether from a lone step or a parallel copy, carries the plan's session id.
  for (const HookEvent& e : fired) {
    EXPECT_EQ(e.session_id(), "sess-9") << hook_event_type_name(e.event_type());
  }
}

TEST(PlanExecutionTest, PlannedTextIsSanitisedLikeAnAnswer) {
  LoopFixture f;
  // With the default security provider, the step's answer, which becomes the plan's text, has the
  // address removed.
  f.config.security_provider = std::make_shared<DefaultSecurityProvider>();
  f.llm->push(reply(text_reply("mailed bob@example.com")));
  Outcome out = run_plan(f, make_plan("g", {plan_step("a", "mail bob")}));
  ASSERT_TRUE(out.result) << out.result.error().long_form();
  EXPECT_EQ(out.result->text.find("bob@example.com"), std::string::npos) << out.result->text;
  // Sanitising rewrites the address rather than blanking the whole text.
  EXPECT_FALSE(out.result->text.empty());
}

TEST(PlanExecutionTest, ARepeatedStepIdRunsEveryStepOnce) {
  struct Case {
    std::string name;
    std::vector<Task> steps;
  };
  const std::vector<Case> cases{
      {"one parallel wave", {plan_step("1", "first"), plan_step("1", "second")}},
      {"one step per wave", {plan_step("1", "first"), plan_step("1", "second", {"1"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    // A plan that ran a step again would never end: cut it short so the test fails instead.
    rt::CancellationToken runaway;
    // The counter is shared through a pointer because the responder is copied into the fake model.
    // Past four requests it cancels, far beyond the two this plan needs.
    auto asked = std::make_shared<std::atomic<int>>(0);
    f.llm->respond([runaway, asked](const Request& r) {
      if (++*asked > 4) runaway.cancel();
      return step_answer(r);
    });
    log::CaptureSink sink;
    Outcome out = run_to_end(f, [&](const AgentLoop& agent, std::optional<AgentEventSender> tx) {
      return agent.execute_plan({}, make_plan("g", c.steps), "s1", std::move(tx), runaway);
    });
    ASSERT_TRUE(out.result) << out.result.error().long_form();
    std::vector<std::string> prompts;
    for (const Request& r : f.llm->requests()) prompts.push_back(last_user_text(r));
    // Both steps run once each and keep their own plan position as the step number.
    EXPECT_THAT(prompts, UnorderedElementsAre("Execute step 1: first\r\n",
                                              "Execute step 2: second\r\n"));
    EXPECT_EQ(out.events.all<agent_events::StepStart>(),
              (std::vector<agent_events::StepStart>{{"1", "first", 1, 2},
                                                     {"1", "second", 2, 2}}));
    // The parallel case may finish in either order, so ends are compared without order.
    EXPECT_THAT(out.events.all<agent_events::StepEnd>(),
                UnorderedElementsAre(agent_events::StepEnd{"1", TaskStatus::Completed, 1, 2},
                                     agent_events::StepEnd{"1", TaskStatus::Completed, 2, 2}));
    // A satisfied dependency on a repeated id must not be reported as a deadlock.
    EXPECT_THAT(messages_at(sink, log::Level::Warn), IsEmpty());
  }
}

TEST(PlanExecutionTest, SanitisingTheFinalTextLeavesEarlierAnswersAlone) {
  struct Case {
    std::string name;
    ExecutionPlan plan;
  };
  // The final text is a user message of the plan's own: the plan message, or a summary whose
  // lines name the steps' ids.
  const std::vector<Case> cases{
      {"no steps", make_plan("mail bob@example.com", {})},
      {"parallel summary",
       make_plan("g", {plan_step("bob@example.com", "x"), plan_step("b", "y")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    auto security = std::make_shared<DefaultSecurityProvider>();
    f.config.security_provider = security;
    f.llm->respond(step_answer);
    const std::vector<Message> earlier{Message::user("hello"),
                                       text_reply("an earlier answer").message};
    // The two earlier messages hold no address, so only the plan's own message can be rewritten.
    Outcome out = run_plan(f, c.plan, earlier);
    ASSERT_TRUE(out.result) << out.result.error().long_form();
    const std::vector<Message>& kept = out.result->messages;
    ASSERT_GT(kept.size(), earlier.size());
    // History passes through unchanged.
    EXPECT_EQ(std::vector<Message>(kept.begin(), kept.begin() + 2), earlier);
    EXPECT_EQ(out.result->text.find("bob@example.com"), std::string::npos) << out.result->text;
    // The last kept message is the sanitised text itself, so the conversation and the result
    // agree.
    EXPECT_EQ(kept.back(), Message::user(out.result->text));
  }
}

// --- execution with planning ---

TEST(ExecuteWithPlanningTest, WithoutPlanningThePromptRunsAloneAndIsReported) {
  LoopFixture f;
  f.config.goal_tracking = true;  // no effect without planning
  auto hooks = std::make_shared<WaitableHooks>();
  f.config.hook_executor = hooks;
  f.llm->push(reply(text_reply("plain answer")));
  log::CaptureSink sink;
  // No session id is passed, which the execute log reports as "none".
  Outcome out = run_planning(f, "just do it", std::nullopt);
  ASSERT_TRUE(out.result) << out.result.error().long_form();
  EXPECT_EQ(out.result->text, "plain answer");
  ASSERT_EQ(f.llm->requests().size(), 1u);
  // With planning off the prompt goes straight to the model, with no planner question.
  EXPECT_FALSE(is_planner(f.llm->requests()[0]));
  EXPECT_EQ(out.events.tags(),
            (std::vector<std::string>{"agent_start", "turn_start", "turn_end", "agent_end"}));

  // Hooks are fired detached from the run, so the test waits for PostResponse instead of reading
  // it at once.
  std::optional<HookEvent> response = hooks->wait_for(
      [](const HookEvent& e) { return e.event_type() == HookEventType::PostResponse; });
  ASSERT_TRUE(response);
  EXPECT_EQ(std::get<hook_events::PostResponse>(*response),
            (hook_events::PostResponse{"", "plain answer", 0, {10, 5, 15}, 0}));

  std::optional<log::FieldValue> session;
  for (const log::Event& e : sink.events()) {
    // Takes the session field from the run's "started" log event.
    if (e.message != "ovrin.agent.execute started") continue;
    if (const log::FieldValue* v = e.field("ovrin.session.id")) session = *v;
  }
  EXPECT_EQ(session, log::FieldValue(std::string("none")));
  EXPECT_THAT(messages_at(sink, log::Level::Info), Contains("ovrin.agent.execute completed"));
}

// Hooks see 32-bit counts: larger ones stop at the range's end rather than wrapping.
TEST(ExecuteWithPlanningTest, HookCountsBeyondThe32BitRangeSaturate) {
  // Each case sets prompt tokens, with completion fixed at 5. The first exceeds kMax, so prompt
  // and total both clamp to kMax; the second would overflow 64-bit when adding 5 and still clamps;
  // the third totals exactly kMax.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    uint64_t prompt;  // completion 5, total prompt + 5
    HookUsage seen;
  };
  const std::vector<Case> cases{
      {3'000'000'000u, {kMax, 5, kMax}},
      {std::numeric_limits<uint64_t>::max() - 5, {kMax, 5, kMax}},
      {uint64_t{kMax} - 5, {kMax - 5, 5, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    LoopFixture f;
    auto hooks = std::make_shared<WaitableHooks>();
    f.config.hook_executor = hooks;
    // text_reply's second argument sets the prompt token count this case tests.
    f.llm->push(reply(text_reply("counted", c.prompt)));
    Outcome out = run_planning(f, "count", std::nullopt);
    ASSERT_TRUE(out.result) << out.result.error().long_form();
    std::optional<HookEvent> response = hooks->wait_for(
        [](const HookEvent& e) { return e.event_type() == HookEventType::PostResponse; });
    ASSERT_TRUE(response);
    // PostResponse and GenerateEnd must clamp the same way.
    EXPECT_EQ(std::get<hook_events::PostResponse>(*response).usage, c.seen);
    std::optional<HookEvent> end = hooks->wait_for(
        [](const HookEvent& e) { return e.event_type() == HookEventType::GenerateEnd; });
    ASSERT_TRUE(end);
    EXPECT_EQ(std::get<hook_events::GenerateEnd>(*end).usage, c.seen);
  }
}

// Answers the three planner questions with `goal`, `plan` and `verdict`, and steps as usual.
ScriptedLlm::Responder planner_answers(std::string goal, std::string plan, std::string verdict) {
  // Captures the three answers by value so the responder outlives this call. Any request that is
  // not a planner question gets the usual step answer.
  return [=](const Request& r) {
    if (r.system == std::string(LlmPlanner::kGoalExtractionSystem)) return reply(text_reply(goal));
    if (r.system == std::string(LlmPlanner::kPlanCreationSystem)) return reply(text_reply(plan));
    if (r.system == std::string(LlmPlanner::kAchievementCheckSystem)) {
      return reply(text_reply(verdict));
    }
    return step_answer(r);
  };
}

TEST(ExecuteWithPlanningTest, GoalPlanStepsAndVerdictInOrder) {
  LoopFixture f;
  f.config.planning = true;
  f.config.goal_tracking = true;
  // The goal, a two-step plan where "post" depends on "tag", and an achieved verdict.
  f.llm->respond(planner_answers(
      R"({"description": "Release 2.0", "success_criteria": ["tagged", "announced"]})",
      R"({"goal": "release", "complexity": "Simple", "steps": [)"
      R"({"id": "tag", "description": "tag it"}, )"
      R"({"id": "post", "description": "announce it", "dependencies": ["tag"]}]})",
      R"({"achieved": true, "progress": 1.0})"));
  Outcome out = run_planning(f, "cut the release");
  ASSERT_TRUE(out.result) << out.result.error().long_form();

  const std::vector<Request> asked = f.llm->requests();
  // Goal, plan, the two steps, then the check: five requests in all.
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0].system, std::string(LlmPlanner::kGoalExtractionSystem));
  EXPECT_EQ(asked[0].messages, std::vector<Message>{Message::user("cut the release")});
  EXPECT_EQ(asked[1].system, std::string(LlmPlanner::kPlanCreationSystem));
  EXPECT_EQ(step_description(asked[2]), "tag it");
  EXPECT_EQ(step_description(asked[3]), "announce it");
  EXPECT_EQ(asked[4].system, std::string(LlmPlanner::kAchievementCheckSystem));
  // The check combines the goal, its criteria joined by "; " and the final text as the current
  // state.
  EXPECT_EQ(asked[4].messages,
            std::vector<Message>{Message::user("Goal: Release 2.0\nSuccess Criteria: tagged; "
                                               "announced\nCurrent State: finished announce it")});

  const std::vector<std::string> step{"step_start", "agent_start", "turn_start", "turn_end",
                                      "agent_end",  "step_end",    "goal_progress"};
  // Planning events first, then each step's sequence, then goal_achieved and the run's own
  // agent_end.
  std::vector<std::string> tags{"planning_start", "goal_extracted", "planning_end"};
  tags.insert(tags.end(), step.begin(), step.end());
  tags.insert(tags.end(), step.begin(), step.end());
  tags.push_back("goal_achieved");
  tags.push_back("agent_end");
  EXPECT_EQ(out.events.tags(), tags);
  // The run's own end comes last: the plan's text with the steps' usage.
  const std::vector<agent_events::AgentEnd> ends = out.events.all<agent_events::AgentEnd>();
  // One AgentEnd per step plus the run's own.
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends.back(), (agent_events::AgentEnd{out.result->text, out.result->usage, {}}));
  EXPECT_EQ(out.events.all<agent_events::PlanningStart>()[0].prompt, "cut the release");
  EXPECT_EQ(out.events.all<agent_events::GoalExtracted>()[0].goal.description, "Release 2.0");
  const agent_events::PlanningEnd planned = out.events.all<agent_events::PlanningEnd>()[0];
  EXPECT_EQ(planned.estimated_steps, 2u);
  EXPECT_EQ(planned.plan.steps[1].dependencies, std::vector<std::string>{"tag"});
  const agent_events::GoalAchieved achieved = out.events.all<agent_events::GoalAchieved>()[0];
  EXPECT_EQ(achieved.goal, "Release 2.0");
  // The number of messages of the final conversation, not of steps.
  EXPECT_EQ(achieved.total_steps, out.result->messages.size());
  // Plan message plus two prompt and answer pairs makes five messages.
  EXPECT_EQ(achieved.total_steps, 5u);
  // The planner's own usage is not counted.
  EXPECT_EQ(out.result->usage.total_tokens, 30u);
  EXPECT_TRUE(out.events.closed);
}

TEST(ExecuteWithPlanningTest, GoalTrackingDecidesTheGoalQuestionsAndTheVerdictTheEvent) {
  struct Case {
    std::string name;
    bool goal_tracking;
    std::string verdict;
    std::vector<std::string> systems;  // the planner questions asked, in order
    std::vector<std::string> tags;     // the events other than the steps' own
  };
  const std::string goal(LlmPlanner::kGoalExtractionSystem);
  const std::string plan(LlmPlanner::kPlanCreationSystem);
  const std::string check(LlmPlanner::kAchievementCheckSystem);
  // Without goal tracking only the plan question is asked. An unachieved verdict gives
  // goal_progress instead of goal_achieved.
  const std::vector<Case> cases{
      {"without goal tracking", false, "", {plan},
       {"planning_start", "planning_end", "step_start", "step_end"}},
      {"goal not achieved", true, R"({"achieved": false, "progress": 0.4})",
       {goal, plan, check},
       {"planning_start", "goal_extracted", "planning_end", "step_start", "step_end",
        "goal_progress"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    f.config.planning = true;
    f.config.goal_tracking = c.goal_tracking;
    f.llm->respond(planner_answers(
        R"({"description": "d", "success_criteria": []})",
        R"({"goal": "g", "complexity": "Simple", "steps": [{"id": "a", "description": "x"}]})",
        c.verdict));
    Outcome out = run_planning(f, "do x");
    ASSERT_TRUE(out.result) << out.result.error().long_form();
    EXPECT_EQ(out.result->text, "finished x");
    std::vector<std::string> systems;
    for (const Request& r : f.llm->requests()) {
      // Keeps only planner requests, in order, to check which questions were asked.
      if (is_planner(r)) systems.push_back(*r.system);
    }
    EXPECT_EQ(systems, c.systems);
    std::vector<std::string> tags;
    for (const std::string& tag : out.events.tags()) {
      // Keeps only the planning, goal and step events, dropping each step's own run events.
      if (tag.starts_with("planning") || tag.starts_with("goal") || tag.starts_with("step")) {
        tags.push_back(tag);
      }
    }
    EXPECT_EQ(tags, c.tags);
  }
}

TEST(ExecuteWithPlanningTest, EveryPlannerFailureFallsBackAndTheRunGoesOn) {
  struct Case {
    std::string name;
    bool model_fails;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"model call fails",
       true,
       {"LLM goal extraction failed, using fallback: LLM call failed during goal extraction",
        "LLM plan creation failed, using fallback: LLM call failed during plan creation",
        "LLM achievement check failed, using fallback: LLM call failed during achievement "
        "check"}},
      {"reply is not JSON",
       false,
       {"LLM goal extraction failed, using fallback: Failed to parse goal JSON from LLM response",
        "LLM plan creation failed, using fallback: Failed to parse plan JSON from LLM response",
        "LLM achievement check failed, using fallback: Failed to parse achievement JSON from "
        "LLM response"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    f.config.planning = true;
    f.config.goal_tracking = true;
    const bool model_fails = c.model_fails;
    // Planner questions either fail or get prose that is not JSON, while steps answer normally.
    f.llm->respond([model_fails](const Request& r) {
      if (!is_planner(r)) return step_answer(r);
      if (model_fails) return fail("provider unavailable");
      return reply(text_reply("Sure, here is my plan in prose."));
    });
    log::CaptureSink sink;
    Outcome out = run_planning(f, "tidy up");
    ASSERT_TRUE(out.result) << out.result.error().long_form();
    // Each of the three questions logs one fallback warning, in order.
    EXPECT_EQ(messages_at(sink, log::Level::Warn), c.warnings);

    // The fallback goal is the prompt itself with two generic criteria.
    const AgentGoal goal = out.events.all<agent_events::GoalExtracted>().at(0).goal;
    EXPECT_EQ(goal.description, "tidy up");
    EXPECT_EQ(goal.success_criteria,
              (std::vector<std::string>{"Task is completed successfully",
                                        "All requirements are met"}));
    // A short prompt's fallback: two independent steps, run as one parallel wave.
    const ExecutionPlan plan = out.events.all<agent_events::PlanningEnd>().at(0).plan;
    ASSERT_EQ(plan.steps.size(), 2u);
    // The fallback's step ids are numbered "step-N", and the content is the step prompt itself.
    EXPECT_EQ(plan.steps[1].id, "step-2");
    EXPECT_EQ(plan.steps[1].content, "Execute step 2 of the plan\r\n");
    EXPECT_THAT(out.result->text,
                HasSubstr("- Step 2 (step-2): finished Execute step 2 of the plan"));
    // The fallback verdict finds "finished" in the result.
    EXPECT_EQ(out.events.all<agent_events::GoalAchieved>().size(), 1u);
  }
}

TEST(ExecuteWithPlanningTest, FailedExecutionIsReportedAsAnError) {
  LoopFixture f;
  // Threshold 1, with both the stream and its fallback failing, so the run ends in error.
  f.config.circuit_breaker_threshold = 1;
  auto hooks = std::make_shared<WaitableHooks>();
  f.config.hook_executor = hooks;
  // The stream cannot be set up, nor can the completion it falls back to.
  f.llm->push(fail("quota exceeded"));
  f.llm->push(fail("quota exceeded"));
  log::CaptureSink sink;
  Outcome out = run_planning(f, "go", std::string("s7"), std::nullopt);
  ASSERT_FALSE(out.result);
  EXPECT_THAT(out.result.error().message(), HasSubstr("quota exceeded"));
  // The failure is logged at Warn under the execute event.
  EXPECT_THAT(messages_at(sink, log::Level::Warn), Contains("ovrin.agent.execute failed"));

  // Besides the model call's own llm_failure report, the run reports its end.
  std::optional<HookEvent> reported = hooks->wait_for([](const HookEvent& e) {
    const auto* err = std::get_if<hook_events::OnError>(&e);
    return err != nullptr && err->error_type == HookErrorType::Other;
  });
  ASSERT_TRUE(reported);
  const auto& on_error = std::get<hook_events::OnError>(*reported);
  EXPECT_EQ(on_error.session_id, "s7");
  EXPECT_EQ(on_error.error_message, out.result.error().message());
  // The context names the phase the failure happened in.
  EXPECT_EQ(on_error.context, json::Value::object({{"phase", "execute"}}));
}

TEST(ExecuteWithPlanningTest, ACancelledRunAsksThePlannerNothing) {
  LoopFixture f;
  f.config.planning = true;
  f.config.goal_tracking = true;
  f.llm->respond(step_answer);
  rt::CancellationToken cancel;
  // Cancelled before the run starts, so it stops right after announcing planning.
  cancel.cancel();
  Outcome out = run_planning(f, "never", std::string("s1"), cancel);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "Operation cancelled by user");
  // No model request is made at all.
  EXPECT_TRUE(f.llm->requests().empty());
  EXPECT_EQ(out.events.tags(), std::vector<std::string>{"planning_start"});
  EXPECT_TRUE(out.events.closed);
}

// The plan-creation reply for these steps.
std::string plan_reply(const std::vector<Task>& steps) {
  // Builds plan-creation JSON text. Descriptions are inserted unescaped, so they must not contain
  // quotes or backslashes.
  std::string out = R"({"goal": "g", "complexity": "Simple", "steps": [)";
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string deps;
    for (const std::string& d : steps[i].dependencies) {
      // For dependencies a and b this yields "a", "b"; for none it yields an empty list.
      deps += (deps.empty() ? "\"" : ", \"") + d + "\"";
    }
    // The doubled braces are literal braces in fmt.
    out += fmt::format(R"({}{{"id": "{}", "description": "{}", "dependencies": [{}]}})",
                       i == 0 ? "" : ", ", steps[i].id, steps[i].content, deps);
  }
  return out + "]}";
}

TEST(PlanExecutionTest, CancellingMidPlanStopsItWithoutHanging) {
  struct Case {
    std::string name;
    std::vector<Task> steps;
    size_t blocked;  // steps whose stream hangs until cancelled
    bool planned;    // through execute_with_planning, the plan written by the model
  };
  // Lone: a blocks and b waits on it. Wave: a and b block side by side, and c waits on both.
  const std::vector<Task> lone{plan_step("a", "block here"), plan_step("b", "later", {"a"})};
  const std::vector<Task> wave{plan_step("a", "block left"), plan_step("b", "block right"),
                               plan_step("c", "later", {"a", "b"})};
  const std::vector<Case> cases{
      {"lone step", lone, 1, false},
      {"parallel wave", wave, 2, false},
      {"lone step of a planned run", lone, 1, true},
      {"parallel wave of a planned run", wave, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    f.config.planning = c.planned;
    // The planner's goal and verdict answers are never used, since goal tracking is off.
    f.llm->respond(planner_answers("{}", plan_reply(c.steps), "{}"));
    AgentLoop agent = f.loop();
    // Events are read while the run is live, so the run is spawned rather than blocked on.
    auto [tx, rx] = rt::mpsc::channel<AgentEvent>(256);
    rt::CancellationToken cancel;
    rt::JoinHandle<Result<AgentResult, GeneralError>> running =
        c.planned ? rt::spawn(agent.execute_with_planning({}, "work", "s1", std::move(tx), cancel))
                  : rt::spawn(agent.execute_plan({}, make_plan("g", c.steps), "s1",
                                                 std::move(tx), cancel));
    Events seen;
    size_t deltas = 0;
    // Reads until each blocked step has streamed its delta, so every blocked step is in flight
    // before cancelling.
    while (deltas < c.blocked) {
      auto next = rt::block_on(rt::timeout(kDeadline, rx.recv()));
      // Each layer must hold a value: the deadline did not pass and the channel yielded an event.
      ASSERT_TRUE(next && *next && **next) << "no delta before the deadline";
      deltas += (***next).tag() == "text_delta";
      seen.items.push_back(std::move(***next));
    }
    cancel.cancel();
    auto done = rt::block_on(rt::timeout(kDeadline, running.join()));
    // The join must finish within the deadline, showing that cancel reaches steps that hang
    // mid-stream.
    ASSERT_TRUE(done && *done && **done) << "the plan did not end after cancel";
    ASSERT_FALSE(***done);
    EXPECT_EQ((***done).error().message(), "Operation cancelled by user");

    Events rest = drain(rx);
    EXPECT_TRUE(rest.closed);
    seen.items.insert(seen.items.end(), rest.items.begin(), rest.items.end());
    const auto ends = seen.all<agent_events::StepEnd>();
    // Each blocked step ends Failed, and the dependent step c never starts.
    EXPECT_EQ(ends.size(), c.blocked);
    for (const auto& end : ends) EXPECT_EQ(end.status, TaskStatus::Failed);
    for (const auto& start : seen.all<agent_events::StepStart>()) EXPECT_NE(start.step_id, "c");
    EXPECT_EQ(seen.all<agent_events::StepStart>().size(), c.blocked);
  }
}

// Cancels the token once a step's run has accepted an answer that names "stop".
class CancellingProvider final : public ContextProvider {
 public:
  explicit CancellingProvider(rt::CancellationToken token) : token_(std::move(token)) {}
  std::string name() const override { return "cancelling"; }
  rt::Task<Result<ContextResult, GeneralError>> query(ContextQuery) const override {
    // Supplies no context; this provider only observes finished turns.
    co_return ContextResult{};
  }
  rt::Task<Result<void, GeneralError>> on_turn_complete(std::string session_id, std::string,
                                                        std::string answer) const override {
    // Step answers are "finished <description>", so this fires for steps whose description
    // contains "stop", and only in session "s1".
    if (session_id == "s1" && answer.find("stop") != std::string::npos) token_.cancel();
    co_return Result<void, GeneralError>{};
  }

 private:
  rt::CancellationToken token_;
};

TEST(PlanExecutionTest, ACancelBetweenWavesEndsThePlanUnlessItIsDone) {
  struct Case {
    std::string name;
    std::vector<Task> steps;
    bool cancelled;  // the run fails as cancelled (else it ends with the last step's text)
    std::vector<std::string> started;
  };
  // Cancelling after the only wave leaves nothing to stop, so the run still succeeds. Otherwise
  // the next wave never starts.
  const std::vector<Case> cases{
      {"after the last step", {plan_step("a", "stop here")}, false, {"a"}},
      {"before a dependent step",
       {plan_step("a", "stop here"), plan_step("b", "later", {"a"})},
       true,
       {"a"}},
      {"after a parallel wave",
       {plan_step("a", "stop left"), plan_step("b", "right"), plan_step("c", "later", {"a", "b"})},
       true,
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    rt::CancellationToken cancel;
    f.config.context_providers = {std::make_shared<CancellingProvider>(cancel)};
    f.llm->respond(step_answer);
    Outcome out = run_to_end(f, [&](const AgentLoop& agent, std::optional<AgentEventSender> tx) {
      return agent.execute_plan({}, make_plan("g", c.steps), "s1", std::move(tx), cancel);
    });
    // The provider always cancels, since step a's answer names "stop" in every case.
    EXPECT_TRUE(cancel.is_cancelled());
    if (c.cancelled) {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().message(), "Operation cancelled by user");
    } else {
      ASSERT_TRUE(out.result) << out.result.error().long_form();
      EXPECT_EQ(out.result->text, "finished stop here");
    }
    std::vector<std::string> started;
    for (const auto& start : out.events.all<agent_events::StepStart>()) {
      started.push_back(start.step_id);
    }
    EXPECT_EQ(started, c.started);
    // The step that saw the cancel had finished; a step running beside it may have failed.
    const auto ends = out.events.all<agent_events::StepEnd>();
    // Every started step reports an end, even one cut off beside a.
    EXPECT_EQ(ends.size(), c.started.size());
    EXPECT_THAT(ends, Contains(Field(&agent_events::StepEnd::step_id, "a")));
    for (const auto& end : ends) {
      if (end.step_id == "a") {
        EXPECT_EQ(end.status, TaskStatus::Completed);
      }
    }
    EXPECT_TRUE(out.events.closed);
  }
}

}  // namespace
}  // namespace ovrin::code
