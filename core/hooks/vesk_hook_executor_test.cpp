/*
 * Tests the harness executor in two layers. First come pure table tests of vesk_event_of and
 * hook_result_of. Then end-to-end tests start a python3 test harness over stdio, fire events, and
 * inspect both the lines the harness recorded and the captured log. Harness builds the transport
 * config and parses the recorded lines. created runs create to completion, and fire adapts an
 * executor handle to a task the run helper can drive.
 */
#include "core/hooks/vesk_hook_executor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hooks/hook_chain.hpp"
#include "platform/base/uuid.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/test_support.hpp"
#include "vesk/harness_test_support.hpp"

namespace ovrin::code {
namespace {

using json::Value;
using rt::testing::run;
namespace he = hook_events;

TEST(VeskHookExecutor, EventsMapToKindsAndPayloads) {
  struct Case {
    HookEvent event;
    const char* kind;  // null: not sent
    const char* payload;
  };
  // Expected payloads are compact JSON with keys in alphabetical order, so the encoder must write
  // them that way for the strings to compare equal. A null kind means the event must map to
  // nothing. SessionEnd sends only its id and its last field as the duration, so 5 and 6 never
  // appear.
  const Case cases[] = {
      {he::PreToolUse{"s", "bash", Value::object({{"command", "ls"}}), "/w", {"read", "grep"}},
       "pre_action",
       R"({"arguments":{"command":"ls"},"recent_tools":["read","grep"],"tool":"bash",)"
       R"("working_directory":"/w"})"},
      {he::PostToolUse{"s", "bash", Value::object(), {true, "out", std::nullopt, 12}},
       "post_action",
       R"({"arguments":{},"result":{"duration_ms":12,"exit_code":null,"output":"out",)"
       R"("success":true},"tool":"bash"})"},
      {he::PostToolUse{"s", "bash", Value::object(), {false, "", -1, 0}}, "post_action",
       R"({"arguments":{},"result":{"duration_ms":0,"exit_code":-1,"output":"","success":false},)"
       R"("tool":"bash"})"},
      {he::GenerateStart{"s", "hi", "sys", "p", "m", {"bash"}}, "pre_prompt",
       R"({"prompt":"hi","session_id":"s"})"},
      {he::SessionStart{"s", std::nullopt, "p", "m"}, "session_start",
       R"({"model_name":"m","model_provider":"p","session_id":"s","system_prompt":null})"},
      {he::SessionEnd{"s", 5, 6, 7}, "session_end", R"({"duration_ms":7,"session_id":"s"})"},
      {he::PrePrompt{"s", "hi", std::nullopt, 3}, "pre_prompt",
       R"({"message_count":3,"prompt":"hi","system_prompt":null})"},
      {he::PostResponse{"s", "done", 2, {1, 2, 3}, 9}, "post_action",
       R"({"duration_ms":9,"response_text":"done","tool_calls_count":2,)"
       R"("usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3}})"},
      {he::OnError{"s", HookErrorType::PermissionDenied, "no", Value::object({{"k", 1}})},
       "error", R"({"context":{"k":1},"error_message":"no","error_type":"PermissionDenied"})"},
      {he::GenerateEnd{}, nullptr, nullptr},
      {he::SkillLoad{}, nullptr, nullptr},
      {he::SkillUnload{}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto out = vesk_event_of(c.event);
    // The hook event's name labels each failure, since several rows share a harness kind.
    const std::string label(hook_event_type_name(c.event.event_type()));
    if (!c.kind) {
      EXPECT_FALSE(out) << label;
      continue;
    }
    ASSERT_TRUE(out) << label;
    EXPECT_EQ(vesk::event_type_name(out->type), c.kind) << label;
    EXPECT_EQ(json::to_string(out->payload), c.payload) << label;
  }
}

TEST(VeskHookExecutor, DecisionsBecomeResults) {
  struct Case {
    const char* decision;
    HookEventType event;
    HookResult result;
  };
  // The rows cover several cases. An allow on a non-tool event passes its payload through, while
  // an allow on tool use without "arguments" drops it. A modify on tool use is renamed to "args";
  // a null modify blocks on tool use but passes null through on GenerateStart. Block metadata is
  // dropped. Defer is checked below and far above the 10000 ms cap, and escalate becomes a block
  // with its reason.
  const Case cases[] = {
      {R"({"decision":"allow"})", HookEventType::PreToolUse, HookResult::continue_()},
      {R"({"decision":"allow","modified_payload":{"prompt":"p"}})", HookEventType::PrePrompt,
       HookResult::continue_(Value::object({{"prompt", "p"}}))},
      {R"({"decision":"allow","modified_payload":{"tool":"bash"}})", HookEventType::PreToolUse,
       HookResult::continue_()},
      {R"({"decision":"modify","modified_payload":{"arguments":{"command":"pwd"}}})",
       HookEventType::PreToolUse,
       HookResult::continue_(Value::object({{"args", Value::object({{"command", "pwd"}})}}))},
      {R"({"decision":"modify","modified_payload":null})", HookEventType::PreToolUse,
       HookResult::block("modified payload holds no arguments")},
      {R"({"decision":"modify","modified_payload":null})", HookEventType::GenerateStart,
       HookResult::continue_(Value(nullptr))},
      {R"({"decision":"block","reason":"no","metadata":{"a":1}})", HookEventType::PreToolUse,
       HookResult::block("no")},
      {R"({"decision":"defer","retry_after_ms":500})", HookEventType::PreToolUse,
       HookResult::retry(500)},
      {R"({"decision":"defer","retry_after_ms":18446744073709551615,"reason":"r"})",
       HookEventType::PreToolUse, HookResult::retry(10000)},
      {R"({"decision":"escalate","reason":"ask","escalation_target":"ops"})",
       HookEventType::PrePrompt, HookResult::block("ask")},
  };
  for (const Case& c : cases) {
    // Each decision is parsed from its wire form, so the test also requires every decision kind to
    // decode.
    auto d = json::from_value<vesk::Decision>(*json::parse(c.decision));
    ASSERT_TRUE(d) << c.decision;
    EXPECT_EQ(hook_result_of(*d, c.event), c.result) << c.decision;
  }
}

struct Harness {
  vesk::testing::HarnessRecord record;

  // The --decide option is passed to the harness only when a decision script is given; scenarios
  // name harness behaviours such as "exits".
  vesk::StdioTransportConfig config(std::vector<std::string> scenarios = {},
                                    std::string decide = "") const {
    std::vector<std::string> extra;
    if (!decide.empty()) extra = {"--decide", decide};
    return {"python3", vesk::testing::harness_args(record, "--stdio", std::move(scenarios), extra)};
  }
  // Parses every recorded line as one JSON message, in the order the record holds them.
  std::vector<Value> messages() const {
    std::vector<Value> out;
    for (const std::string& l : record.lines()) out.push_back(*json::parse(l));
    return out;
  }
};

// Runs create to completion and throws with the error text on failure, so a test stops before
// using a missing executor.
std::shared_ptr<const VeskHookExecutor> created(vesk::VeskTransportConfig c) {
  auto e = run(VeskHookExecutor::create(std::move(c)));
  if (!e) throw std::runtime_error(e.error().to_string());
  return *e;
}

// The handle and event are taken by value, so the coroutine frame holds its own copies for as long
// as it runs.
rt::Task<HookResult> fire(HookExecutorHandle e, HookEvent event) {
  co_return co_await e->fire(event);
}

HookEvent harness_pre_bash(std::string command) {
  return he::PreToolUse{"s", "bash", Value::object({{"command", command}}), "/w", {}};
}

TEST(VeskHookExecutor, FiresAgainstTheHarness) {
  Harness h;
  auto exec = created(h.config({}, R"({"pre_action":[{"decision":"block","reason":"no rm"}]})"));
  auto other = created(h.config());
  // Each executor draws its own random agent id, so two executors built against the same harness
  // still differ.
  EXPECT_NE(exec->agent_id(), other->agent_id());
  EXPECT_EQ(exec->debug_text(),
            "VeskHookExecutor { agent_id: \"" + exec->agent_id() + "\", depth: 0 }");

  log::CaptureSink logs("debug");
  // GenerateEnd is never sent. SessionEnd goes out as a background notification and returns
  // continue_ at once. pre_action waits, and the scripted decision blocks it.
  EXPECT_EQ(run(fire(exec, he::GenerateEnd{})), HookResult::continue_());
  EXPECT_EQ(run(fire(exec, he::SessionEnd{"s", 0, 0, 4})), HookResult::continue_());
  EXPECT_EQ(run(fire(exec, harness_pre_bash("rm -rf /"))), HookResult::block("no rm"));
  // The background notification may land after the awaited request, so the test polls until all
  // four messages are recorded.
  ASSERT_TRUE(rt::testing::eventually([&] { return h.messages().size() >= 4; }));

  std::vector<std::string> seen;
  for (const Value& m : h.messages()) {
    // A message with an id is labelled a request and one without is labelled a note; the event
    // type comes from the params when present.
    seen.push_back(m["method"].as_string() + (m.contains("id") ? " request " : " note ") +
                   (m["params"].contains("event_type") ? m["params"]["event_type"].as_string()
                                                       : ""));
  }
  // Two handshakes (one per executor), then the two events in either order.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(
                        "vesk/handshake request ", "vesk/handshake request ",
                        "vesk/event note session_end", "vesk/event request pre_action"));
  std::vector<std::string> texts;
  for (const log::Event& e : logs.events()) texts.push_back(e.message);
  EXPECT_THAT(texts, ::testing::Contains("Event GenerateEnd not mapped to VESK, allowing"));
  EXPECT_THAT(texts,
              ::testing::Contains(R"(VESK decision: Block { reason: "no rm", metadata: None })"));
}

TEST(VeskHookExecutor, FailsOpen) {
  Harness h;
  // With the harness gone, firing still yields continue_ and logs a warning instead of failing the
  // action.
  auto exec = created(h.config({"exits"}));
  log::CaptureSink logs("warn");
  EXPECT_EQ(run(fire(exec, harness_pre_bash("ls"))), HookResult::continue_());
  std::vector<std::string> texts;
  for (const log::Event& e : logs.events()) texts.push_back(e.message);
  // The harness is gone: its reader has ended, or the write meets the closed pipe.
  EXPECT_THAT(texts, ::testing::Contains(::testing::AnyOf(
                         "VESK error: Connection closed, allowing by default",
                         ::testing::StartsWith("VESK error: IO error: Broken pipe"))));

  // A refused handshake makes create fail, so no executor is built.
  auto refused = run(VeskHookExecutor::create(h.config({"handshake-error"})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Protocol error: Handshake failed: denied");
  // A Unix socket config fails during connect with a capability error.
  auto unix_socket = run(VeskHookExecutor::create(vesk::UnixSocketTransportConfig{"/x"}));
  ASSERT_FALSE(unix_socket);
  EXPECT_EQ(unix_socket.error().to_string(),
            "Capability not supported: Unix socket transport not yet implemented");
}

// The session's own hooks run first; the harness sees the event as they left it.
TEST(VeskHookExecutor, ChainedAfterTheSessionHooks) {
  Harness h;
  auto exec = created(h.config({}, R"({"pre_action":[{"decision":"allow"}]})"));
  auto engine = std::make_shared<HookEngine>();
  engine->register_hook(Hook("h", HookEventType::PreToolUse));
  // The handler blocks the command "rm" and rewrites every other command to "pwd".
  engine->register_handler("h", make_hook_handler(
                                    [](const HookEvent& e) {
                                      const Value* args = e.tool_args();
                                      if ((*args)["command"].as_string() == "rm") {
                                        return HookResponse::block("engine says no");
                                      }
                                      return HookResponse::continue_(Value::object(
                                          {{"args", Value::object({{"command", "pwd"}})}}));
                                    },
                                    false));
  // chain_hooks puts the engine first. A block there ends the chain, so the harness never hears of
  // the "rm" call.
  HookExecutorHandle chain = chain_hooks(engine, exec);
  EXPECT_EQ(run(fire(chain, harness_pre_bash("rm"))), HookResult::block("engine says no"));
  // The harness's scripted allow carries no payload, so the engine's rewrite is the result that
  // stands.
  EXPECT_EQ(run(fire(chain, harness_pre_bash("ls"))),
            HookResult::continue_(Value::object({{"args", Value::object({{"command", "pwd"}})}})));
  auto messages = h.messages();
  ASSERT_EQ(messages.size(), 2u);  // the handshake and the one event the engine let through
  // messages[1] is the single event the harness received, and its arguments carry "pwd" rather
  // than the original "ls".
  EXPECT_EQ(json::to_string(messages[1]["params"]["payload"]["arguments"]),
            R"({"command":"pwd"})");
}

}  // namespace
}  // namespace ovrin::code
