/*
 * Checks how agent events turn into JSON values and text. It compares each variant with one stored
 * line of text, and checks the key order in a Value against directly written text. It also covers
 * which optional members are dropped or written as null, how 32-bit floats, signed and unsigned
 * counts, enums and lanes are written, and the object forms of plans and goals. Helper functions
 * build sample events and token counts, and read the expected lines from a directory named by an
 * environment variable. value_of turns each event into a Value through to_json_value, so every
 * test works on Values or on their text.
 */
#include "core/records/agent_event.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {
namespace {

using json::Value;
namespace ev = agent_events;

// Returns the lines of records/<name> under the data directory. If the variable is unset, a
// failure is recorded and the current directory is used instead. An unreadable file yields an
// empty list, which the size check in the first test then reports.
std::vector<std::string> read_lines(const std::string& name) {
  const char* dir = std::getenv("OVRIN_TEST_DATA");
  EXPECT_NE(dir, nullptr) << "OVRIN_TEST_DATA is not set";
  std::ifstream in(std::string(dir ? dir : ".") + "/records/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// to_json_value can fail. When it does, the expectation records the failure and a null Value is
// returned, so the calling test keeps running with that null instead of reading an empty optional.
Value value_of(const AgentEvent& e) {
  auto v = to_json_value(e);
  EXPECT_TRUE(v.has_value());
  return v ? std::move(*v) : Value();
}

// Keys come out in the object's own iteration order. The tests below expect byte order, e.g.
// exit_code, id, name, output, type.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  return keys;
}

// The total is the plain sum, e.g. usage(10, 5) has total 15.
TokenUsage usage(uint64_t p, uint64_t c) {
  TokenUsage u;
  u.prompt_tokens = p;
  u.completion_tokens = c;
  u.total_tokens = p + c;
  return u;
}

// Step s1 names a tool and has no dependencies, while s2 depends on s1, has high priority and
// names no tool. The planning test relies on exactly this split to see which step members are
// dropped.
ExecutionPlan sample_plan() {
  ExecutionPlan plan;
  plan.goal = "ship it";
  Task read = Task::make("s1", "read the code");
  read.tool = "read";
  Task write = Task::make("s2", "write the fix");
  write.dependencies = {"s1"};
  write.priority = TaskPriority::High;
  plan.steps = {read, write};
  plan.complexity = Complexity::Medium;
  plan.required_tools = {"read", "edit"};
  plan.estimated_steps = 2;
  return plan;
}

// One event of every variant, in declared order; the golden file holds their values' texts.
std::vector<AgentEvent> one_of_each() {
  LlmResponseMeta meta;
  meta.provider = "openai";
  meta.duration_ms = 1200;
  Task open = Task::make("t1", "write tests");
  open.status = TaskStatus::InProgress;
  // created_at is set explicitly, so the written goal does not rest on whatever make puts there.
  AgentGoal goal = AgentGoal::make("green build");
  goal.created_at = 1700000000;
  goal.success_criteria = {"tests pass"};
  goal.progress = 0.5f;
  // The order here must match both kTags and the variant's declared order. The first test checks
  // each element's index() against its position.
  return {
      ev::AgentStart{"fix the bug"},
      ev::TurnStart{1},
      ev::TextDelta{"Hel"},
      ev::ToolStart{"call_1", "bash"},
      ev::ToolInputDelta{"{\"command\":"},
      ev::ToolEnd{"call_1", "bash", "ok\n", 0, Value::object({{"lines", 1}})},
      ev::ToolOutputDelta{"call_1", "bash", "partial"},
      ev::TurnEnd{1, usage(10, 5)},
      ev::AgentEnd{"done", usage(30, 12), meta},
      ev::Error{"LLM error: timed out"},
      ev::ConfirmationRequired{"call_2", "write", Value::object({{"path", "a.txt"}}), 30000},
      ev::ConfirmationReceived{"call_2", true, "looks fine"},
      ev::ConfirmationTimeout{"call_2", "rejected"},
      ev::ExternalTaskPending{"s-1", "s", SessionLane::Execute, "bash",
                              Value::object({{"command", "ls"}}), 60000},
      ev::ExternalTaskCompleted{"s-1", "s", true},
      ev::PermissionDenied{"call_3", "bash", Value::object({{"command", "rm -rf /"}}),
                           "denied by rule Bash(rm:*)"},
      ev::ContextResolving{{"memory", "files"}},
      ev::ContextResolved{3, 420},
      ev::CommandDeadLettered{"s-2", "bash", "execute", "exit 1", 3},
      ev::CommandRetry{"s-3", "bash", "execute", 2, 500},
      ev::QueueAlert{"warning", "queue_pressure", "lane execute is backed up"},
      ev::TaskUpdated{"s", {open}},
      ev::MemoryStored{"m1", "semantic", 0.5f, {"rust", "async"}},
      ev::MemoryRecalled{"m1", "tokio runs tasks", 0.1f},
      ev::MemoriesSearched{std::nullopt, {"rust"}, 2},
      ev::MemoryCleared{"working", 4},
      ev::SubagentStart{"task_1", "child", "parent", "explore", "look around"},
      ev::SubagentProgress{"task_1", "child", "running", Value::object({{"step", 2}})},
      ev::SubagentEnd{"task_1", "child", "explore", "found it", true},
      ev::PlanningStart{"fix the bug"},
      ev::PlanningEnd{sample_plan(), 2},
      ev::StepStart{"s1", "read the code", 1, 2},
      ev::StepEnd{"s1", TaskStatus::Completed, 1, 2},
      ev::GoalExtracted{goal},
      ev::GoalProgress{"green build", 0.25f, 1, 4},
      ev::GoalAchieved{"green build", 4, 91234},
      ev::ContextCompacted{"s", 40, 12, 0.875f},
      ev::PersistenceFailed{"s", "save", "No space left on device (os error 28)"},
      ev::BtwAnswer{"what now?", "run the tests", usage(7, 3)},
  };
}

// The tags in declared order, as the events are documented.
// clang-format off
constexpr std::array<std::string_view, 39> kTags = {
    "agent_start",           "turn_start",          "text_delta",
    "tool_start",            "tool_input_delta",    "tool_end",
    "tool_output_delta",     "turn_end",            "agent_end",
    "error",                 "confirmation_required", "confirmation_received",
    "confirmation_timeout",  "external_task_pending", "external_task_completed",
    "permission_denied",     "context_resolving",   "context_resolved",
    "command_dead_lettered", "command_retry",       "queue_alert",
    "task_updated",          "memory_stored",       "memory_recalled",
    "memories_searched",     "memory_cleared",      "subagent_start",
    "subagent_progress",     "subagent_end",        "planning_start",
    "planning_end",          "step_start",          "step_end",
    "goal_extracted",        "goal_progress",       "goal_achieved",
    "context_compacted",     "persistence_failed",  "btw_answer"};
// clang-format on

TEST(AgentEventJson, EveryVariantMatchesItsGoldenValue) {
  std::vector<AgentEvent> events = one_of_each();
  std::vector<std::string> golden = read_lines("events_agent_events.jsonl");
  // Every variant must appear exactly once, and each one needs a stored line. Stopping here keeps
  // the loop from pairing an event with the wrong line.
  ASSERT_EQ(events.size(), AgentEvent::kVariants);
  ASSERT_EQ(golden.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(kTags[i]);
    ASSERT_EQ(events[i].index(), i) << "the table must list the variants in declared order";
    EXPECT_EQ(events[i].tag(), kTags[i]);
    Value v = value_of(events[i]);
    // The writer's text for the Value is compared byte for byte with the stored line, so key order
    // and number forms both matter.
    EXPECT_EQ(json::to_string(v), golden[i]);
    // The tag is also a member of the Value itself, under the type key.
    EXPECT_EQ(v["type"], Value(kTags[i]));
    // The value is the golden text read back: no member is lost or retyped in between.
    auto parsed = json::parse(golden[i]);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, v);
  }
}

// One event gives two texts. Through a Value the keys come out sorted. Written directly, the tag
// leads and the fields keep their declared order. A nullopt metadata is absent from both.
TEST(AgentEventJson, ValueKeepsKeysInByteOrderWhileTextWriterKeepsDeclaredOrder) {
  AgentEvent e = ev::ToolEnd{"c", "bash", "out", 2, std::nullopt};
  EXPECT_EQ(json::to_string(value_of(e)),
            R"({"exit_code":2,"id":"c","name":"bash","output":"out","type":"tool_end"})");
  // Written straight to text the tag comes first and the fields follow in declared order.
  EXPECT_EQ(json::to_string(e),
            R"({"type":"tool_end","id":"c","name":"bash","output":"out","exit_code":2})");
}

// Shows the two treatments of absent data. A nullopt ToolEnd metadata or AgentEnd meta drops its
// key. A null Value metadata, an empty reason and an empty query keep their key with null.
TEST(AgentEventJson, OptionalFieldsAreLeftOutOrWrittenNull) {
  struct Case {
    const char* name;
    AgentEvent event;
    std::vector<std::string> keys;
    std::string null_key;  // a key that must hold null, if any
  };
  // Expected keys are listed in byte order, matching how keys_of reads a Value.
  const Case cases[] = {
      {"tool_end without metadata",
       ev::ToolEnd{"c", "bash", "", 0, std::nullopt},
       {"exit_code", "id", "name", "output", "type"},
       ""},
      {"tool_end with null metadata",
       ev::ToolEnd{"c", "bash", "", 0, Value()},
       {"exit_code", "id", "metadata", "name", "output", "type"},
       "metadata"},
      {"agent_end without meta",
       ev::AgentEnd{"t", usage(1, 1), std::nullopt},
       {"text", "type", "usage"},
       ""},
      {"agent_end with empty meta",
       ev::AgentEnd{"t", usage(1, 1), LlmResponseMeta{}},
       {"meta", "text", "type", "usage"},
       ""},
      {"confirmation_received without reason",
       ev::ConfirmationReceived{"c", false, {}},
       {"approved", "reason", "tool_id", "type"},
       "reason"},
      {"memories_searched without query",
       ev::MemoriesSearched{{}, {}, 0},
       {"query", "result_count", "tags", "type"},
       "query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = value_of(c.event);
    EXPECT_EQ(keys_of(v), c.keys);
    // An empty null_key marks a case with no key that must hold null, so only its key list is
    // checked.
    if (!c.null_key.empty()) {
      EXPECT_TRUE(v[c.null_key].is_null());
    }
  }
}

// The Value must own its metadata: changing the event after value_of leaves v equal to the
// original object.
TEST(AgentEventJson, ToolEndMetadataIsACopyOfTheObject) {
  Value metadata = Value::object({{"files", Value::array({"a", "b"})}, {"truncated", false}});
  ev::ToolEnd end{"c", "read", "text", 0, metadata};
  Value v = value_of(end);
  // Six keys: exit_code, id, metadata, name, output and type.
  EXPECT_EQ(v.size(), 6u);
  EXPECT_EQ(v["metadata"], metadata);
  // end.metadata was built from the local metadata, so the local still holds the original for the
  // comparison below.
  end.metadata->insert("truncated", true);
  EXPECT_EQ(v["metadata"], metadata);
}

// A float converts exactly to a double, so the text shows all the digits of the widened value. A
// whole number such as 1.0 keeps its fraction part, in line with is_f64 on the Value.
TEST(AgentEventJson, FloatsAreWidenedAndNonFiniteOnesAreNull) {
  struct Case {
    float importance;
    const char* text;  // the member as written from the value
  };
  const Case cases[] = {
      {0.5f, "0.5"},
      {0.1f, "0.10000000149011612"},  // the 32-bit value's 64-bit digits, not "0.1"
      {1.0f, "1.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = value_of(ev::MemoryStored{"m", "episodic", c.importance, {}});
    const Value& importance = v["importance"];
    // Finite inputs must stay f64 and equal the widened float exactly; NaN and both infinities
    // must become null.
    if (std::isfinite(c.importance)) {
      ASSERT_TRUE(importance.is_f64());
      EXPECT_EQ(importance.as_f64(), static_cast<double>(c.importance));
    } else {
      EXPECT_TRUE(importance.is_null());
    }
    EXPECT_EQ(json::to_string(importance), c.text);
  }
  // The other 32-bit fields follow the same rule.
  EXPECT_TRUE(value_of(ev::MemoryRecalled{"m", "", std::nanf("")})["relevance"].is_null());
  // INFINITY is the float constant from <cmath>.
  EXPECT_TRUE(value_of(ev::GoalProgress{"g", INFINITY, 0, 0})["progress"].is_null());
  EXPECT_EQ(value_of(ev::ContextCompacted{"s", 2, 1, 0.3f})["percent_before"],
            Value(static_cast<double>(0.3f)));
}

// A negative exit code stays a signed i64, and a task status is written in snake case, e.g.
// in_progress. A lane keeps its variant name, e.g. Execute. The largest uint64 turn must compare
// equal to a Value built from that same number.
TEST(AgentEventJson, NumbersEnumsAndLanesKeepTheirForms) {
  Value end = value_of(ev::ToolEnd{"c", "bash", "", -1, std::nullopt});
  ASSERT_TRUE(end["exit_code"].is_i64());
  EXPECT_EQ(end["exit_code"].as_i64(), -1);

  EXPECT_EQ(value_of(ev::StepEnd{"s", TaskStatus::InProgress, 1, 3})["status"],
            Value("in_progress"));
  EXPECT_EQ(
      value_of(ev::ExternalTaskPending{"t", "s", SessionLane::Execute, "bash", {}, 1})["lane"],
      Value("Execute"));

  // A negative duration is kept as a signed value.
  Value achieved = value_of(ev::GoalAchieved{"g", 1, -5});
  EXPECT_EQ(achieved["duration_ms"], Value(int64_t{-5}));
  Value top = value_of(ev::TurnStart{std::numeric_limits<uint64_t>::max()});
  EXPECT_EQ(top["turn"], Value(std::numeric_limits<uint64_t>::max()));
}

// Each JSON-typed field is copied into the event's value unchanged: null, a string, a negative
// integer, a double, and an array holding an object.
TEST(AgentEventJson, JsonFieldsAreWrittenAsTheyAre) {
  const Value payloads[] = {Value(), Value("text"), Value(int64_t{-3}), Value(2.5),
                            Value::array({1, Value::object({{"b", 1}, {"a", 2}})})};
  for (const Value& p : payloads) {
    SCOPED_TRACE(json::to_string(p));
    EXPECT_EQ(value_of(ev::ConfirmationRequired{"c", "t", p, 1})["args"], p);
    EXPECT_EQ(value_of(ev::SubagentProgress{"t", "s", "x", p})["metadata"], p);
  }
}

// The nested plan and goal are objects whose keys also come out in byte order. The step checks
// rely on sample_plan giving s1 a tool and s2 a dependency.
TEST(AgentEventJson, PlanningRecordsUseTheirObjectForms) {
  Value plan = value_of(ev::PlanningEnd{sample_plan(), 2})["plan"];
  EXPECT_EQ(keys_of(plan), (std::vector<std::string>{"complexity", "estimated_steps", "goal",
                                                     "required_tools", "steps"}));
  // Absent tool and criteria and an empty dependency list are left out of a step.
  EXPECT_EQ(keys_of(plan["steps"][0]),
            (std::vector<std::string>{"content", "id", "priority", "status", "tool"}));
  EXPECT_EQ(keys_of(plan["steps"][1]),
            (std::vector<std::string>{"content", "dependencies", "id", "priority", "status"}));

  AgentGoal goal = AgentGoal::make("g");
  goal.created_at = 5;
  Value g = value_of(ev::GoalExtracted{goal})["goal"];
  EXPECT_EQ(keys_of(g), (std::vector<std::string>{"achieved", "achieved_at", "created_at",
                                                  "description", "progress", "success_criteria"}));
  // An unset achieved_at still appears, as null, unlike the members a step drops.
  EXPECT_TRUE(g["achieved_at"].is_null());
  EXPECT_EQ(g["achieved"], Value(false));
}

}  // namespace
}  // namespace ovrin::code
