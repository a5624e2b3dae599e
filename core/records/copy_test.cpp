// Copies of the shared records: data is copied in full, nothing is reset or dropped, and a
// copy stays valid and unchanged whatever happens to its source afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/agent_event.hpp"
#include "core/records/pending_work.hpp"
#include "core/records/llm_response.hpp"
#include "core/records/message.hpp"
#include "core/records/orchestration.hpp"
#include "core/records/planning.hpp"
#include "core/records/telemetry.hpp"

namespace ovrin::code {
namespace {

using json::Value;
namespace ev = agent_events;

// Copies `make()`'s result, then destroys the source before looking at the copy (so any buffer
// the two shared would be caught as a use after free), then changes the copy and checks that a
// second source made the same way is unaffected.
template <class T>
void expect_deep_copy(const std::function<T()>& make, const std::function<void(T&)>& change) {
  // The source lives on the heap so it can be destroyed at a chosen point, before the copy is
  // examined.
  auto source = std::make_unique<T>(make());
  T copy = *source;  // the copy operation under test
  EXPECT_EQ(copy, *source);
  source.reset();
  // With the source gone, a second call to make() gives the reference value; make() must build
  // equal values each time for this to hold.
  const T pristine = make();
  EXPECT_EQ(copy, pristine);
  T changed = pristine;
  change(changed);
  // This is asserted rather than expected: a change that leaves the value equal would let the
  // final check pass without testing anything, so the helper stops there.
  ASSERT_NE(changed, pristine) << "the change must touch copied data";
  // If the change had reached storage shared with pristine, pristine would no longer equal a
  // freshly made value.
  EXPECT_EQ(pristine, make());
}

// An array inside an array and an object inside an object, so a copy that shares any inner level
// is caught when a change edits only that level.
Value nested_metadata() {
  return Value::object({{"files", Value::array({"a.txt", Value::array({1, 2})})},
                        {"stats", Value::object({{"lines", 10}})}});
}

// Two tasks, the second depending on the first, with tool, criteria, status and priority set away
// from their defaults, so each kind of Task field carries data through the copy.
ExecutionPlan plan() {
  ExecutionPlan p;
  p.goal = "release";
  Task a = Task::make("a", "build");
  a.tool = "bash";
  a.success_criteria = "exit 0";
  Task b = Task::make("b", "publish");
  b.dependencies = {"a"};
  b.status = TaskStatus::InProgress;
  b.priority = TaskPriority::Low;
  p.steps = {a, b};
  p.required_tools = {"bash"};
  p.complexity = Complexity::Complex;
  p.estimated_steps = 2;
  return p;
}

TEST(CopyAgentEvent, EveryKindOfFieldIsCopiedInFull) {
  using Change = std::function<void(AgentEvent&)>;
  struct Case {
    const char* name;
    std::function<AgentEvent()> make;
    Change change;
  };
  // Every field of the response meta is set, so a copy that drops or shares any one of them shows
  // up; the change below edits the request URL in place.
  LlmResponseMeta meta;
  meta.provider = "anthropic";
  meta.request_model = "m";
  meta.request_url = "https://example.invalid/v1/messages";
  meta.response_id = "msg_1";
  meta.response_model = "m-2024";
  meta.response_object = "message";
  meta.first_token_ms = 80;
  meta.duration_ms = 900;
  const Case cases[] = {
      {"tool metadata holding arrays",
       [] {
         return AgentEvent(ev::ToolEnd{"c", "read", "out", 0, nested_metadata()});
       },
       [](AgentEvent& e) {
         // Appends to the inner [1, 2] array two levels below metadata; only a deep copy keeps
         // pristine's array at two elements.
         std::get<ev::ToolEnd>(e).metadata->as_object()["files"].as_array()[1].push_back(3);
       }},
      {"tool arguments",
       [] {
         return AgentEvent(ev::ConfirmationRequired{"c", "write", nested_metadata(), 30000});
       },
       [](AgentEvent& e) { std::get<ev::ConfirmationRequired>(e).args.insert("extra", true); }},
      {"task payload",
       [] {
         return AgentEvent(
             ev::ExternalTaskPending{"t", "s", SessionLane::Generate, "llm", nested_metadata(), 5});
       },
       [](AgentEvent& e) {
         std::get<ev::ExternalTaskPending>(e).payload["stats"].insert("lines", 11);
       }},
      {"list of texts",
       [] {
         return AgentEvent(ev::ContextResolving{{"memory", "skills"}});
       },
       [](AgentEvent& e) { std::get<ev::ContextResolving>(e).providers[0] += "!"; }},
      {"optional text",
       [] {
         return AgentEvent(ev::MemoriesSearched{"rust", {"lang"}, 1});
       },
       [](AgentEvent& e) { std::get<ev::MemoriesSearched>(e).query->append(" async"); }},
      {"response meta with all eight fields",
       [meta] {
         return AgentEvent(ev::AgentEnd{"done", TokenUsage{1, 2, 3, 4, 5}, meta});
       },
       [](AgentEvent& e) { std::get<ev::AgentEnd>(e).meta->request_url->append("?x"); }},
      {"token usage",
       [] {
         return AgentEvent(ev::BtwAnswer{"q", "a", TokenUsage{1, 2, 3, std::nullopt, 9}});
       },
       [](AgentEvent& e) { std::get<ev::BtwAnswer>(e).usage.cache_write_tokens.reset(); }},
      {"task list",
       [] {
         return AgentEvent(ev::TaskUpdated{"s", plan().steps});
       },
       [](AgentEvent& e) { std::get<ev::TaskUpdated>(e).tasks[1].dependencies.push_back("z"); }},
      {"whole plan",
       [] {
         return AgentEvent(ev::PlanningEnd{plan(), 2});
       },
       [](AgentEvent& e) { std::get<ev::PlanningEnd>(e).plan.steps[0].tool.reset(); }},
      {"goal",
       [] {
         AgentGoal g = AgentGoal::make("ship");
         g.created_at = 7;
         g.achieved_at = 9;
         g.achieved = true;
         g.success_criteria = {"tagged"};
         return AgentEvent(ev::GoalExtracted{g});
       },
       [](AgentEvent& e) { std::get<ev::GoalExtracted>(e).goal.success_criteria.clear(); }},
      {"numbers and flags only",
       [] {
         return AgentEvent(ev::ContextResolved{3, 4});
       },
       [](AgentEvent& e) { std::get<ev::ContextResolved>(e).total_items = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_deep_copy<AgentEvent>(c.make, c.change);
    // The copy is the same variant and writes the same JSON object.
    AgentEvent source = c.make();
    // A copy made by assignment must keep the same alternative and the same JSON form, not only
    // compare equal through operator==.
    AgentEvent copy = source;
    EXPECT_EQ(copy.index(), source.index());
    EXPECT_EQ(to_json_value(copy), to_json_value(source));
  }
}

TEST(CopyMessages, HistoryCopyOwnsEveryBlock) {
  auto history = [] {
    Message assistant;
    assistant.role = "assistant";
    assistant.content = {ContentBlock::Text{"let me look"},
                         ContentBlock::ToolUse{"call_1", "read", nested_metadata()}};
    assistant.reasoning_content = "thinking";
    return std::vector<Message>{Message::user("hi"), assistant,
                                Message::tool_result("call_1", "contents", false)};
  };
  expect_deep_copy<std::vector<Message>>(history, [](std::vector<Message>& h) {
    // The content is changed through its edit callback, and expect_deep_copy then shows that the
    // pristine history keeps its original block input.
    h[1].content.edit(
        [](auto& c) { std::get<ToolUseBlock>(c[1]).input["stats"].insert("lines", 0); });
  });
  expect_deep_copy<std::vector<Message>>(
      history, [](std::vector<Message>& h) { h[1].reasoning_content.reset(); });
  const std::vector<Message> source = history();
  // clone_slice must give back a list equal to its input.
  EXPECT_EQ(Message::clone_slice(source), source);
}

TEST(CopyToolCalls, OnlyToolUseBlocksYieldCallsInOrder) {
  LlmResponse reply;
  reply.message.role = "assistant";
  reply.message.content = {ContentBlock::Text{"a"},
                           ContentBlock::ToolUse{"c1", "read", nested_metadata()},
                           ContentBlock::Text{"b"}, ContentBlock::ToolUse{"c2", "bash", Value()}};
  // Only the two ToolUse blocks become calls, in the order they appear; the text blocks between
  // them are skipped.
  std::vector<ToolCall> calls = reply.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (ToolCall{"c1", "read", nested_metadata()}));
  EXPECT_EQ(calls[1], (ToolCall{"c2", "bash", Value()}));
  // Changing a returned call's args must leave the reply's block input as it was, so the calls own
  // their arguments.
  calls[0].args.insert("changed", true);
  EXPECT_EQ(std::get<ToolUseBlock>(reply.message.content[1]).input, nested_metadata());

  LlmResponse text_only;
  text_only.message.content = {ContentBlock::Text{"no tools"}};
  // A reply with no tool-use block yields an empty list.
  EXPECT_TRUE(text_only.tool_calls().empty());
}

TEST(CopyPlan, TasksAndPlanAreCopiedInFull) {
  expect_deep_copy<ExecutionPlan>(plan, [](ExecutionPlan& p) { p.steps[1].content += "!"; });
  expect_deep_copy<ExecutionPlan>(plan, [](ExecutionPlan& p) { p.required_tools.clear(); });
  expect_deep_copy<Task>([] { return plan().steps[0]; },
                         [](Task& t) { t.success_criteria.reset(); });
}

SubAgentConfig bare_config() { return SubAgentConfig::make("explore", "look around"); }

SubAgentConfig full_config() {
  SubAgentConfig c = bare_config();
  c.description = "scout";
  c.permissive = true;
  c.permissive_deny = {"Bash(rm:*)"};
  c.max_steps = 20;
  c.timeout_ms = 60000;
  c.parent_id = "parent";
  c.metadata = nested_metadata();
  c.agent_dirs = {"agents"};
  c.skill_dirs = {"skills"};
  SessionQueueConfig lanes;
  // Lane settings sit inside maps inside an optional inside the config; each change below edits
  // one of those levels.
  lanes.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::External, 5000};
  lanes.lane_timeouts[SessionLane::Query] = 1000;
  lanes.storage_path = "/var/lib/queue";
  lanes.retry_policy = RetryPolicyConfig{"exponential", 5, 200, std::nullopt};
  lanes.priority_boost = PriorityBoostConfig{"deadline", 100};
  c.lane_config = lanes;
  return c;
}

TEST(CopySubAgentConfig, AbsentStaysAbsentAndLaneSettingsAreCopied) {
  SubAgentConfig bare = bare_config();
  SubAgentConfig bare_copy = bare;
  // Copying a config with no optional set leaves every optional absent and keeps the workspace
  // ".".
  EXPECT_FALSE(bare_copy.parent_id.has_value());
  EXPECT_FALSE(bare_copy.lane_config.has_value());
  EXPECT_EQ(bare_copy.workspace, ".");

  expect_deep_copy<SubAgentConfig>(full_config, [](SubAgentConfig& c) {
    c.lane_config->lane_handlers[SessionLane::Execute].timeout_ms = 1;
  });
  expect_deep_copy<SubAgentConfig>(
      full_config, [](SubAgentConfig& c) { c.lane_config->storage_path = "/tmp/other"; });
  expect_deep_copy<SubAgentConfig>(full_config,
                                   [](SubAgentConfig& c) { c.lane_config->lane_timeouts.clear(); });
  expect_deep_copy<SubAgentConfig>(full_config,
                                   [](SubAgentConfig& c) { c.metadata["files"].push_back(0); });
}

TEST(CopyOrchestratorEvent, ForwardedAgentEventIsCopiedWhole) {
  auto make = [] {
    return OrchestratorEvent(orchestrator::SubAgentInternalEvent{
        "sub-1", AgentEvent(ev::ToolEnd{"c", "read", "out", 1, nested_metadata()})});
  };
  expect_deep_copy<OrchestratorEvent>(make, [](OrchestratorEvent& e) {
    auto& inner = std::get<orchestrator::SubAgentInternalEvent>(e).event;
    std::get<ev::ToolEnd>(inner).metadata.reset();
  });
  OrchestratorEvent copy = make();
  const AgentEvent& inner = std::get<orchestrator::SubAgentInternalEvent>(copy).event;
  // The forwarded event is still the ToolEnd alternative, checked by comparing its index with that
  // of a default-built ToolEnd.
  EXPECT_EQ(inner.index(), AgentEvent(ev::ToolEnd{}).index());
}

TEST(CopySmallRecords, CostRecordAndExternalTask) {
  expect_deep_copy<LlmCostRecord>(
      [] {
        LlmCostRecord r;
        r.model = "m";
        r.provider = "p";
        r.cost_usd = 0.5;
        r.session_id = "s";
        r.timestamp = time::from_unix_seconds(1);
        return r;
      },
      [](LlmCostRecord& r) { r.session_id->clear(); });
  expect_deep_copy<ExternalTask>(
      [] {
        ExternalTask t;
        t.task_id = "t";
        t.payload = nested_metadata();
        t.created_at = time::SteadyTime{};
        return t;
      },
      [](ExternalTask& t) { t.payload["files"].as_array().clear(); });
}

}  // namespace
}  // namespace ovrin::code
