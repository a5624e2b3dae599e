/*
 * Checks the hook vocabulary without an engine: the compact JSON of every event kind, the name and
 * number mapping of HookEventType, the accessors that only some kinds answer, and the defaults
 * HookResult::from_response fills in.
 */
#include "core/hooks/hook_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::code {
namespace {

using namespace hook_events;

// Dereferences the parse result unchecked, so every text passed here must be valid JSON.
json::Value parse(std::string_view text) { return *json::from_str<json::Value>(text); }

TEST(HookEventJson, EveryKindWritesTagThenPayloadInFieldOrder) {
  struct Case {
    HookEvent event;
    const char* json;
  };
  // The payload fields keep their declared order, but objects held as json::Value are written with
  // sorted keys, as the tool call {"z":1,"a":2} becoming {"a":2,"z":1} shows. Negative numbers
  // such as total_tokens -1 and loaded_at -5 are written as they are.
  const std::vector<Case> cases = {
      {PreToolUse{"s1",
                  "bash",
                  parse(R"j({"command":"ls","description":"list"})j"),
                  "/ws",
                  {"read(a)", "ls(.)"}},
       R"j({"event_type":"pre_tool_use","payload":{"session_id":"s1","tool":"bash",)j"
       R"j("args":{"command":"ls","description":"list"},"working_directory":"/ws",)j"
       R"j("recent_tools":["read(a)","ls(.)"]}})j"},
      {PostToolUse{"s1", "read", json::Value::object({{"file_path", "a"}}),
                   HookToolResult{true, "x", std::nullopt, 5}},
       R"j({"event_type":"post_tool_use","payload":{"session_id":"s1","tool":"read",)j"
       R"j("args":{"file_path":"a"},"result":{"success":true,"output":"x","exit_code":null,)j"
       R"j("duration_ms":5}}})j"},
      {GenerateStart{"s", "hi", std::nullopt, "anthropic", "m", {"read"}},
       R"j({"event_type":"generate_start","payload":{"session_id":"s","prompt":"hi",)j"
       R"j("system_prompt":null,"model_provider":"anthropic","model_name":"m",)j"
       R"j("available_tools":["read"]}})j"},
      {GenerateEnd{"s", "hi", "ok", {}, HookUsage{1, 2, 3}, 7},
       R"j({"event_type":"generate_end","payload":{"session_id":"s","prompt":"hi",)j"
       R"j("response_text":"ok","tool_calls":[],"usage":{"prompt_tokens":1,)j"
       R"j("completion_tokens":2,"total_tokens":3},"duration_ms":7}})j"},
      {GenerateEnd{"s", "p", "r", {HookToolCall{"ls", parse(R"j({"z":1,"a":2})j")}}, {}, 0},
       R"j({"event_type":"generate_end","payload":{"session_id":"s","prompt":"p",)j"
       R"j("response_text":"r","tool_calls":[{"name":"ls","args":{"a":2,"z":1}}],"usage":)j"
       R"j({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0},"duration_ms":0}})j"},
      {SessionStart{"s", "sys", "openai", "m"},
       R"j({"event_type":"session_start","payload":{"session_id":"s","system_prompt":"sys",)j"
       R"j("model_provider":"openai","model_name":"m"}})j"},
      {SessionEnd{"s", -1, 2, 3},
       R"j({"event_type":"session_end","payload":{"session_id":"s","total_tokens":-1,)j"
       R"j("total_tool_calls":2,"duration_ms":3}})j"},
      {SkillLoad{"sk", {"a", "b"}, "1.0", std::nullopt, -5},
       R"j({"event_type":"skill_load","payload":{"skill_name":"sk","tool_names":["a","b"],)j"
       R"j("version":"1.0","description":null,"loaded_at":-5}})j"},
      {SkillUnload{"sk", {}, 9},
       R"j({"event_type":"skill_unload","payload":{"skill_name":"sk","tool_names":[],)j"
       R"j("duration_ms":9}})j"},
      {PrePrompt{"s", "p", std::nullopt, 4},
       R"j({"event_type":"pre_prompt","payload":{"session_id":"s","prompt":"p",)j"
       R"j("system_prompt":null,"message_count":4}})j"},
      {PostResponse{"s", "r", 2, HookUsage{}, 1},
       R"j({"event_type":"post_response","payload":{"session_id":"s","response_text":"r",)j"
       R"j("tool_calls_count":2,"usage":{"prompt_tokens":0,"completion_tokens":0,)j"
       R"j("total_tokens":0},"duration_ms":1}})j"},
      {OnError{"s", HookErrorType::PermissionDenied, "no", parse(R"j({"b":[1],"a":null})j")},
       R"j({"event_type":"on_error","payload":{"session_id":"s",)j"
       R"j("error_type":"permission_denied","error_message":"no","context":{"a":null,"b":[1]}}})j"},
  };
  // Twelve cases because GenerateEnd appears twice, once with a tool call; each of the eleven
  // kinds has at least one.
  ASSERT_EQ(cases.size(), 12u);
  for (const Case& c : cases) {
    EXPECT_EQ(c.event.to_json(), c.json) << hook_event_type_name(c.event.event_type());
    // The value form carries the same content (its objects sort their keys).
    EXPECT_EQ(c.event.to_value(), parse(c.json));
  }
}

TEST(HookEventType, NamesAndNumbersFollowTheKindOrder) {
  const std::vector<std::string> names = {"pre_tool_use",  "post_tool_use", "generate_start",
                                          "generate_end",  "session_start", "session_end",
                                          "skill_load",    "skill_unload",  "pre_prompt",
                                          "post_response", "on_error"};
  // Numbers 0 to 10 must map to the names in this order, and each name must map back to the same
  // type.
  for (size_t i = 0; i < names.size(); ++i) {
    auto type = hook_event_type_from_number(static_cast<int64_t>(i));
    ASSERT_TRUE(type);
    EXPECT_EQ(hook_event_type_name(*type), names[i]);
    EXPECT_EQ(hook_event_type_from_name(names[i]), type);
  }
  // Both ends out of range fail, and only the snake_case names are accepted, not the enumerator
  // spelling.
  EXPECT_FALSE(hook_event_type_from_number(-1));
  EXPECT_FALSE(hook_event_type_from_number(11));
  EXPECT_FALSE(hook_event_type_from_name("PreToolUse"));
}

// Each accessor answers only on its own kinds: a skill event has an empty session id, and the
// other kinds get null pointers for fields they do not carry.
TEST(HookEventAccessors, ToolAndSkillFieldsOnlyOnTheirKinds) {
  HookEvent pre = PreToolUse{"s", "bash", json::Value::object({{"command", "ls"}}), "/", {}};
  HookEvent load = SkillLoad{"sk", {}, std::nullopt, std::nullopt, 0};
  HookEvent end = SessionEnd{"s2", 0, 0, 0};
  EXPECT_EQ(*pre.tool_name(), "bash");
  EXPECT_EQ(pre.tool_args()->get("command")->as_string(), "ls");
  EXPECT_EQ(pre.skill_name(), nullptr);
  EXPECT_EQ(load.session_id(), "");
  EXPECT_EQ(*load.skill_name(), "sk");
  EXPECT_EQ(load.tool_name(), nullptr);
  EXPECT_EQ(end.session_id(), "s2");
  EXPECT_EQ(end.tool_args(), nullptr);
}

// Reasons and delays that are given pass through unchanged, while missing ones become "Blocked"
// and 1000 ms.
TEST(HookResultFromResponse, DefaultsForMissingReasonAndDelay) {
  struct Case {
    HookResponse response;
    HookResult result;
  };
  const std::vector<Case> cases = {
      {HookResponse::continue_(), HookResult::continue_()},
      {HookResponse::continue_(json::Value::object({{"x", 1}})),
       HookResult::continue_(json::Value::object({{"x", 1}}))},
      {HookResponse::block(), HookResult::block("Blocked")},
      {HookResponse::block("nope"), HookResult::block("nope")},
      {HookResponse::retry(), HookResult::retry(1000)},
      {HookResponse::retry(5), HookResult::retry(5)},
      {HookResponse::skip(), HookResult::skip()},
  };
  for (const Case& c : cases) EXPECT_EQ(HookResult::from_response(c.response), c.result);
}

}  // namespace
}  // namespace ovrin::code
