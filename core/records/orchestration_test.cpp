/*
 * Tests the text and value forms of the orchestration records: sub-agent states, control signals,
 * sub-agent configs and every orchestrator event variant. Two printers are compared throughout.
 * json::to_string writes members in their declared order. value_text goes through json::to_value,
 * so keys come out sorted by bytes. Longer expected forms live in golden files, and
 * one_event_of_each_kind supplies the variants in tag order for the event tests.
 */
#include "core/records/orchestration.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/records/settings_test_support.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

using ovrin::code::testing::golden;
using ovrin::code::testing::parse;
namespace json = ovrin::json;
namespace oe = orchestrator;

// Goes through the value form, so object keys print sorted by bytes rather than in declared order;
// for example Completed prints "output" before "success".
std::string value_text(const auto& v) { return json::to_string(json::to_value(v)); }

TEST(SubAgentState, JsonAndDebugText) {
  struct Case {
    SubAgentState state;
    std::string json;
    std::string debug;
    bool active;
  };
  // Only Initializing, Running and Paused count as active. States without data print as a bare
  // string, and states with data print as a one-key object. Quotes, newlines, tabs and backslashes
  // are escaped the same way in the JSON and in the debug text.
  const std::vector<Case> cases = {
      {state::Initializing{}, R"("Initializing")", "Initializing", true},
      {state::Running{}, R"("Running")", "Running", true},
      {state::Paused{}, R"("Paused")", "Paused", true},
      {state::Completed{true, "done"}, R"({"Completed":{"success":true,"output":"done"}})",
       R"(Completed { success: true, output: "done" })", false},
      {state::Completed{false, "say \"hi\"\n\\"},
       R"({"Completed":{"success":false,"output":"say \"hi\"\n\\"}})",
       R"(Completed { success: false, output: "say \"hi\"\n\\" })", false},
      {state::Cancelled{}, R"("Cancelled")", "Cancelled", false},
      {state::Error{"it's\tbroken"}, R"({"Error":{"message":"it's\tbroken"}})",
       R"(Error { message: "it's\tbroken" })", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(c.state), c.json);
    EXPECT_EQ(c.state.debug_text(), c.debug);
    // Streaming the debug text names the failing case in the report.
    EXPECT_EQ(c.state.is_active(), c.active) << c.debug;
  }
  // As a value the fields of a state print in byte order.
  EXPECT_EQ(value_text(SubAgentState(state::Completed{true, "x"})),
            R"({"Completed":{"output":"x","success":true}})");
}

TEST(ControlSignal, TaggedByType) {
  struct Case {
    ControlSignal signal;
    std::string json;
  };
  // Every signal is an object tagged by a "type" key. AdjustParams leaves out whichever limits are
  // unset, so with neither set only the tag remains.
  const std::vector<Case> cases = {
      {signal::Pause{}, R"({"type":"pause"})"},
      {signal::Resume{}, R"({"type":"resume"})"},
      {signal::Cancel{}, R"({"type":"cancel"})"},
      {signal::AdjustParams{}, R"({"type":"adjust_params"})"},
      {signal::AdjustParams{std::nullopt, 5000}, R"({"timeout_ms":5000,"type":"adjust_params"})"},
      {signal::AdjustParams{10, 5000},
       R"({"max_steps":10,"timeout_ms":5000,"type":"adjust_params"})"},
      {signal::InjectPrompt{"also test"}, R"({"prompt":"also test","type":"inject_prompt"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(c.signal), c.json);
  // Written directly, the tag comes first and the payload follows, unlike the sorted value form
  // above.
  EXPECT_EQ(json::to_string(ControlSignal(signal::InjectPrompt{"p"})),
            R"({"type":"inject_prompt","prompt":"p"})");
}

// make sets only agent_type and prompt. Unset optionals appear as null, but parent_id and
// lane_config are left out until they are set.
TEST(SubAgentConfig, MadeFromTypeAndPrompt) {
  SubAgentConfig c = SubAgentConfig::make("explore", "find the bug");
  EXPECT_EQ(c.workspace, default_workspace());
  EXPECT_EQ(default_workspace(), ".");
  EXPECT_EQ(json::to_string(c),
            R"({"agent_type":"explore","description":"","prompt":"find the bug",)"
            R"("permissive":false,"permissive_deny":[],"max_steps":null,"timeout_ms":null,)"
            R"("metadata":null,"workspace":".","agent_dirs":[],"skill_dirs":[]})");
  c.parent_id = "parent";
  c.lane_config = SessionQueueConfig{};
  json::Value v = json::to_value(c);
  EXPECT_EQ(v["parent_id"], json::Value("parent"));
  EXPECT_EQ(v["lane_config"], json::to_value(SessionQueueConfig{}));
  // The queue config's key is camelCase here, and its default concurrency is 4.
  EXPECT_EQ(v["lane_config"]["queryMaxConcurrency"], json::Value(4));
}

// Builds exactly one event per variant, in the same order as OrchestratorEvent::kTags, because
// ValueFormOfEveryVariant checks that index() equals the position. Every event uses the id "sa-1".
std::vector<OrchestratorEvent> one_event_of_each_kind() {
  SubAgentConfig config = SubAgentConfig::make("general", "write docs");
  config.description = "docs";
  config.max_steps = 20;
  config.metadata = parse(R"({"origin":"task_tool"})");
  ExecutionPlan plan;
  plan.goal = "docs";
  plan.steps = {Task::make("1", "outline")};
  plan.estimated_steps = 1;
  return {
      oe::SubAgentStarted{"sa-1", "general", "docs", std::nullopt, config},
      oe::SubAgentCompleted{"sa-1", true, "all done", 1500, std::nullopt},
      oe::SubAgentStateChanged{"sa-1", state::Running{}, state::Completed{true, "done"}},
      oe::SubAgentProgress{"sa-1", 2, 5, "editing"},
      oe::SubAgentInternalEvent{"sa-1", agent_events::TextDelta{"Hel"}},
      oe::PlanningStarted{"sa-1", "docs"},
      oe::PlanningCompleted{"sa-1", plan},
      oe::ToolExecutionStarted{"sa-1", "call-1", "bash", parse(R"({"command":"ls"})")},
      oe::ToolExecutionCompleted{"sa-1", "call-1", "bash", "a\nb", -1, 12},
      oe::ControlSignalReceived{"sa-1", signal::Pause{}},
      oe::ControlSignalApplied{"sa-1", signal::AdjustParams{std::nullopt, 5000}, false,
                               "not running"},
      oe::ExternalTaskPending{"sa-1", "t-1", SessionLane::Query, "read",
                              parse(R"({"file_path":"a.txt"})"), 30000},
      oe::ExternalTaskCompleted{"sa-1", "t-1", true},
  };
}

TEST(OrchestratorEvent, ValueFormOfEveryVariant) {
  std::vector<OrchestratorEvent> events = one_event_of_each_kind();
  // Catches a variant added to the event type without a matching entry here.
  ASSERT_EQ(events.size(), OrchestratorEvent::kTags.size());
  std::istringstream expected(golden("settings_orchestrator_events.txt"));
  std::string line;
  for (size_t i = 0; i < events.size(); ++i) {
    // ASSERT stops the test when the golden file has fewer lines than there are events.
    ASSERT_TRUE(std::getline(expected, line)) << i;
    EXPECT_EQ(value_text(events[i]), line) << events[i].event_type();
    EXPECT_EQ(events[i].index(), i);
    EXPECT_EQ(events[i].id(), "sa-1");
    // The value form's "event_type" key must match the event's own event_type().
    EXPECT_EQ(json::to_value(events[i])["event_type"], json::Value(events[i].event_type()));
  }
}

// The event's parent_id is written, and the config's own unset parent_id and lane_config are left
// out. max_steps is still written as null.
TEST(OrchestratorEvent, OptionalKeysAreLeftOut) {
  oe::SubAgentStarted started{"sa-2", "explore", "", "parent-1",
                              SubAgentConfig::make("explore", "p")};
  json::Value v = json::to_value(OrchestratorEvent(started));
  EXPECT_EQ(v["parent_id"], json::Value("parent-1"));
  EXPECT_FALSE(v["config"].contains("parent_id"));  // the config has no parent of its own
  EXPECT_FALSE(v["config"].contains("lane_config"));
  EXPECT_TRUE(v["config"]["max_steps"].is_null());

  TokenUsage usage;
  usage.prompt_tokens = 10;
  usage.completion_tokens = 5;
  usage.total_tokens = 15;
  json::Value done =
      json::to_value(OrchestratorEvent(oe::SubAgentCompleted{"sa-2", true, "ok", 3, usage}));
  // Unset cache counters are written as null rather than left out.
  EXPECT_EQ(json::to_string(done["token_usage"]),
            R"({"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":5,)"
            R"("prompt_tokens":10,"total_tokens":15})");
  json::Value applied = json::to_value(
      OrchestratorEvent(oe::ControlSignalApplied{"sa-2", signal::Resume{}, true, std::nullopt}));
  // ControlSignalApplied has no "message" key when its optional text is absent.
  EXPECT_EQ(json::to_string(applied),
            R"({"event_type":"control_signal_applied","id":"sa-2","signal":{"type":"resume"},)"
            R"("success":true})");
}

// The inner agent event's members are flattened into the outer object after the outer "id". Its
// "event_id" key is separate from the sub-agent's "id".
TEST(OrchestratorEvent, InternalEventKeepsTheSubAgentId) {
  OrchestratorEvent e =
      oe::SubAgentInternalEvent{"sa-3", agent_events::ToolStart{"call-9", "read"}};
  // Written straight as text, the inner event's members follow the id in their own order.
  EXPECT_EQ(json::to_string(e),
            R"({"event_type":"sub_agent_internal_event","id":"sa-3","type":"tool_start",)"
            R"("event_id":"call-9","name":"read"})");
  // In the value form the flattened keys are sorted together with the outer ones.
  EXPECT_EQ(value_text(e),
            R"({"event_id":"call-9","event_type":"sub_agent_internal_event","id":"sa-3",)"
            R"("name":"read","type":"tool_start"})");
  EXPECT_EQ(json::to_pretty(e), golden("settings_internal_event_pretty.json"));
}

}  // namespace
}  // namespace ovrin::code
