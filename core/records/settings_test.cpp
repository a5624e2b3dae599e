/*
 * Tests of the settings records' JSON forms. Written text is compared with golden files or
 * literals, and read back to an equal value. Reading is tried from the object form and from the
 * positional array form, and keys that are left out must take their defaults. Bad input must give
 * the exact error text, with its line and column. The helpers golden, parse, read_error and
 * value_error come from the shared test support.
 */
#include "core/records/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/records/settings_test_support.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

using ovrin::code::testing::golden;
using ovrin::code::testing::parse;
using ovrin::code::testing::read_error;
namespace json = ovrin::json;

using ovrin::code::testing::ErrorCase;

// --- ConfirmationPolicy ---

TEST(ConfirmationPolicy, PrettyTextKeepsDeclaredOrder) {
  // The lanes are given as Execute then Query, but std::set keeps them in enum order, so the
  // written list has Query first.
  ConfirmationPolicy p{true, 30000, TimeoutAction::AutoApprove,
                       {SessionLane::Execute, SessionLane::Query}};
  EXPECT_EQ(json::to_pretty(p), golden("settings_confirmation_policy.json"));
  // A default policy still writes every field; the empty lane set becomes [].
  EXPECT_EQ(json::to_string(ConfirmationPolicy{}),
            R"({"enabled":false,"default_timeout_ms":30000,"timeout_action":"Reject",)"
            R"("yolo_lanes":[]})");
  // Reading the pretty text back checks that the reader accepts the writer's own layout and
  // whitespace.
  auto back = json::from_str<ConfirmationPolicy>(json::to_pretty(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(ConfirmationPolicy, LaneNamedTwiceCountsOnce) {
  // The duplicate lane collapses into one, because yolo_lanes is a set and not a list.
  auto p = json::from_str<ConfirmationPolicy>(
      R"({"enabled":true,"default_timeout_ms":30000,"timeout_action":"AutoApprove",)"
      R"("yolo_lanes":["Query","Query"]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->yolo_lanes, std::set<SessionLane>{SessionLane::Query});
  EXPECT_EQ(p->timeout_action, TimeoutAction::AutoApprove);
  // The array form holds the four values in order.
  auto a = json::from_str<ConfirmationPolicy>(R"([false, 5, "Reject", ["Control"]])");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (ConfirmationPolicy{false, 5, TimeoutAction::Reject, {SessionLane::Control}}));
}

TEST(ConfirmationPolicy, ReadingErrors) {
  // A column names the last character read. In the first case 65 is the closing brace, where the
  // missing yolo_lanes is noticed. In the duplicate case 25 is the closing quote of the second
  // "enabled".
  const std::vector<ErrorCase> cases = {
      {R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject"})",
       "missing field `yolo_lanes` at line 1 column 65"},
      {R"({})", "missing field `enabled` at line 1 column 2"},
      {R"({"yolo_lanes":[],"timeout_action":"Reject"})",
       "missing field `enabled` at line 1 column 43"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 25"},
      {R"({"enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"enabled":true,"default_timeout_ms":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"auto_approve"})",
       "unknown variant `auto_approve`, expected `Reject` or `AutoApprove` at line 1 column 70"},
      {R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject",)"
       R"("yolo_lanes":["query"]})",
       "unknown variant `query`, expected one of `Control`, `Query`, `Execute`, `Generate` at "
       "line 1 column 86"},
      {R"([true, 5])",
       "invalid length 2, expected struct ConfirmationPolicy with 4 elements at line 1 column 9"},
      {R"("policy")",
       "invalid type: string \"policy\", expected struct ConfirmationPolicy at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ConfirmationPolicy>(c.text), c.error) << c.text;
}

// --- Permission rules and policy ---

TEST(PermissionRule, ParseSplitsToolAndPattern) {
  struct Case {
    std::string text;
    std::string tool;
    std::optional<std::string> argument;
  };
  // Parsing splits only when the text holds some "(" and ends with ")". So "(x)" gives an empty
  // tool and "x", "a)b" stays whole, and "Bash()" gives an empty argument rather than none.
  const std::vector<Case> cases = {
      {"Bash(ls:*)", "Bash", "ls:*"},
      {"write", "write", std::nullopt},
      {"Bash()", "Bash", ""},
      {"Bash(echo (a))", "Bash", "echo (a)"},
      {"Bash(x) ", "Bash(x) ", std::nullopt},  // no trimming: it does not end with ")"
      {"Bash(", "Bash(", std::nullopt},
      {"(x)", "", "x"},
      {"a)b", "a)b", std::nullopt},
      {"mcp__github", "mcp__github", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    PermissionRule r = PermissionRule::parse(c.text);
    // The rule text is kept unchanged in every case; it is what gets written back.
    EXPECT_EQ(r.rule, c.text);
    EXPECT_EQ(r.tool, c.tool) << c.text;
    EXPECT_EQ(r.argument, c.argument) << c.text;
  }
}

// "{}" reads because every PermissionPolicy field has with_default(). The values taken are the
// struct's own: Ask and enabled true.
TEST(PermissionPolicy, EmptyObjectTakesEveryDefault) {
  auto p = json::from_str<PermissionPolicy>("{}");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->deny.empty() && p->allow.empty() && p->ask.empty());
  EXPECT_EQ(p->default_decision, PermissionDecision::Ask);
  EXPECT_TRUE(p->enabled);
  // The array form may stop early; the rest takes the defaults.
  auto a = json::from_str<PermissionPolicy>(R"j([["Bash(rm:*)"], [], ["read"]])j");
  ASSERT_TRUE(a);
  // Comparing with with_deny's result checks that the rule was parsed, not only stored as text.
  EXPECT_EQ(a->deny, PermissionPolicy{}.with_deny("Bash(rm:*)").deny);
  EXPECT_TRUE(a->allow.empty());
  ASSERT_EQ(a->ask.size(), 1u);
  EXPECT_EQ(a->ask[0].tool, "read");
  EXPECT_TRUE(a->enabled);
}

TEST(PermissionPolicy, RuleReadsFromTextOrObjectAndIsParsed) {
  auto from_text = json::from_str<PermissionPolicy>(R"j({"deny":["Bash(rm:*)"]})j");
  auto from_object = json::from_str<PermissionPolicy>(R"j({"deny":[{"rule":"Bash(rm:*)"}]})j");
  ASSERT_TRUE(from_text);
  ASSERT_TRUE(from_object);
  // Both forms give equal records, because each carries only the rule text to parse().
  EXPECT_EQ(*from_text, *from_object);
  ASSERT_EQ(from_text->deny.size(), 1u);
  EXPECT_EQ(from_text->deny[0], PermissionRule::parse("Bash(rm:*)"));
  EXPECT_EQ(from_text->deny[0].argument, "rm:*");
  // Also from a free value, for agent definitions.
  auto from_value = json::from_value<PermissionPolicy>(
      parse(R"j({"allow":["read",{"rule":"Bash(ls:*)","note":1}],"default_decision":"allow"})j"));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->allow[1].tool, "Bash");
  EXPECT_EQ(from_value->default_decision, PermissionDecision::Allow);
}

TEST(PermissionPolicy, ReadingErrors) {
  // Any rule element that is neither a string nor an object with a string "rule" fails with the
  // untagged-enum message. "Ask" fails because decision names are lowercase.
  const std::vector<ErrorCase> cases = {
      {R"({"deny":[42]})",
       "data did not match any variant of untagged enum RuleRepr at line 1 column 11"},
      {R"({"deny":[{"pattern":"write"}]})",
       "data did not match any variant of untagged enum RuleRepr at line 1 column 28"},
      {R"({"ask":[null]})",
       "data did not match any variant of untagged enum RuleRepr at line 1 column 12"},
      {R"({"default_decision":"Ask"})",
       "unknown variant `Ask`, expected one of `allow`, `deny`, `ask` at line 1 column 25"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 25"},
      {R"({"deny":"write"})",
       "invalid type: string \"write\", expected a sequence at line 1 column 15"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<PermissionPolicy>(c.text), c.error) << c.text;
  // Read from a free value, the same failure has no line and column.
  EXPECT_EQ(testing::value_error<PermissionPolicy>(parse(R"({"deny":[42]})")),
            "data did not match any variant of untagged enum RuleRepr");
}

TEST(PermissionPolicy, WrittenRuleIsAnObjectWithItsText) {
  // with_deny is called on a temporary here, so the rvalue overload is the one used.
  PermissionPolicy p = PermissionPolicy{}.with_deny("write");
  EXPECT_EQ(json::to_pretty(p), golden("settings_permission_policy.json"));
  // permissive() differs from a default policy only in default_decision, which is written as
  // "allow".
  EXPECT_EQ(json::to_string(PermissionPolicy::permissive()),
            R"({"deny":[],"allow":[],"ask":[],"default_decision":"allow","enabled":true})");
  auto back = json::from_str<PermissionPolicy>(json::to_pretty(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

// --- FeatureToggles ---

TEST(FeatureToggles, AllFourSwitchesRequired) {
  // The braced values follow the declared order: output_sanitizer, taint_tracking,
  // tool_interceptor, injection_defense.
  FeatureToggles f{true, false, true, false};
  std::string text = json::to_string(f);
  EXPECT_EQ(text,
            R"({"output_sanitizer":true,"taint_tracking":false,"tool_interceptor":true,)"
            R"("injection_defense":false})");
  auto back = json::from_str<FeatureToggles>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);

  // No field has with_default(), so three keys or three array elements are not enough. The integer
  // 1 is not taken as a boolean.
  const std::vector<ErrorCase> cases = {
      {R"({"output_sanitizer":true,"taint_tracking":true,"tool_interceptor":false})",
       "missing field `injection_defense` at line 1 column 72"},
      {R"([true,true,true])",
       "invalid length 3, expected struct FeatureToggles with 4 elements at line 1 column 16"},
      {R"({"taint_tracking":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<FeatureToggles>(c.text), c.error) << c.text;
}

// --- Lane queue settings ---

TEST(PriorityBoostConfig, DeadlineIsOptional) {
  auto p = json::from_str<PriorityBoostConfig>(R"({"strategy":"s"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (PriorityBoostConfig{"s", std::nullopt}));
  // A null deadlineMs reads as empty, the same as leaving it out. The unknown "x" is skipped
  // together with its nested arrays.
  auto n = json::from_str<PriorityBoostConfig>(R"({"strategy":"s","deadlineMs":null,"x":[[1]]})");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, *p);
  auto a = json::from_str<PriorityBoostConfig>(R"(["deadline", 5])");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (PriorityBoostConfig{"deadline", 5}));
  // An empty deadline is written as null rather than left out.
  EXPECT_EQ(json::to_string(*p), R"({"strategy":"s","deadlineMs":null})");

  // strategy has no default, so a missing or null strategy fails. A duplicate key fails too.
  const std::vector<ErrorCase> cases = {
      {R"({"deadlineMs":5})", "missing field `strategy` at line 1 column 16"},
      {R"([])",
       "invalid length 0, expected struct PriorityBoostConfig with 2 elements at line 1 column 2"},
      {R"({"strategy":"s","strategy":"t"})", "duplicate field `strategy` at line 1 column 26"},
      {R"({"strategy":null})", "invalid type: null, expected a string at line 1 column 16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<PriorityBoostConfig>(c.text), c.error) << c.text;
  }
}

TEST(LanePolicyRecords, DefaultsAndErrors) {
  // Only strategy is required: maxRetries and initialDelayMs take 3 and 100, and fixedDelayMs
  // stays empty.
  auto r = json::from_str<RetryPolicyConfig>(R"({"strategy":"exponential"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (RetryPolicyConfig{"exponential", 3, 100, std::nullopt}));
  EXPECT_EQ(json::to_string(*r),
            R"({"strategy":"exponential","maxRetries":3,"initialDelayMs":100,)"
            R"("fixedDelayMs":null})");
  auto a = json::from_str<RetryPolicyConfig>(R"(["fixed"])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->max_retries, 3u);
  // 4294967295 is the largest uint32_t and still reads; one more fails further down as out of u32
  // range.
  auto max = json::from_str<RetryPolicyConfig>(R"({"strategy":"s","maxRetries":4294967295})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->max_retries, 4294967295u);

  auto h = json::from_str<LaneHandlerConfig>(R"({"mode":"Hybrid","timeout_ms":0})");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (LaneHandlerConfig{TaskHandlerMode::Hybrid, 0}));
  // An empty limitType and a null maxOperations both survive the round trip unchanged.
  auto r0 = json::from_str<RateLimitConfig>(R"({"limitType":"","maxOperations":null})");
  ASSERT_TRUE(r0);
  EXPECT_EQ(json::to_string(*r0), R"({"limitType":"","maxOperations":null})");

  EXPECT_EQ(read_error<RetryPolicyConfig>(R"({"strategy":"s","maxRetries":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 39");
  EXPECT_EQ(read_error<RetryPolicyConfig>("[]"),
            "invalid length 0, expected struct RetryPolicyConfig with 4 elements at line 1 "
            "column 2");
  EXPECT_EQ(read_error<RetryPolicyConfig>(R"({"strategy":"s","initialDelayMs":null})"),
            "invalid type: null, expected u64 at line 1 column 37");
  EXPECT_EQ(read_error<LaneHandlerConfig>(R"({"mode":"Hybrid"})"),
            "missing field `timeout_ms` at line 1 column 17");
  EXPECT_EQ(read_error<LaneHandlerConfig>(R"({})"), "missing field `mode` at line 1 column 2");
  EXPECT_EQ(read_error<LaneHandlerConfig>(R"({"mode":"hybrid","timeout_ms":1})"),
            "unknown variant `hybrid`, expected one of `Internal`, `External`, `Hybrid` at line 1 "
            "column 16");
  // An enum's object form allows only one key. Reading stops at column 22, the end of the first
  // key's null, when the second key follows.
  EXPECT_EQ(read_error<LaneHandlerConfig>(R"({"mode":{"Hybrid":null,"External":null}})"),
            "expected value at line 1 column 22");
  EXPECT_EQ(read_error<RateLimitConfig>("[]"),
            "invalid length 0, expected struct RateLimitConfig with 2 elements at line 1 column 2");
}

TEST(SessionQueueConfig, DefaultRecordConvertsWithNullsAndEmptyMaps) {
  // There is one key per field, 16 in all. The 7 nulls are the seven optional members, all empty
  // by default.
  json::Value v = json::to_value(SessionQueueConfig{});
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(json::to_string(v), golden("settings_queue_default.json"));
  int nulls = 0;
  for (const auto& [k, member] : v.as_object()) nulls += member.is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 7);
  // Empty maps are written as empty objects, not as null.
  EXPECT_EQ(v["laneHandlers"], json::Value::object());
  EXPECT_EQ(v["laneTimeouts"], json::Value::object());
}

// Most fields are set away from their defaults, including zeros (the Hybrid timeout and
// pressure_threshold) that must read back as present.
SessionQueueConfig full_queue_config() {
  SessionQueueConfig c;
  c.control_max_concurrency = 1;
  c.query_max_concurrency = 8;
  c.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::External, 5000};
  c.lane_handlers[SessionLane::Query] = {TaskHandlerMode::Hybrid, 0};
  c.enable_dlq = true;
  c.dlq_max_size = 50;
  c.enable_metrics = true;
  c.default_timeout_ms = 60000;
  c.storage_path = "/var/lib/ovrin/queue";
  c.retry_policy = RetryPolicyConfig{"fixed", 2, 10, 250};
  c.rate_limit = RateLimitConfig{"per_second", 20};
  c.priority_boost = PriorityBoostConfig{"deadline", 1000};
  c.pressure_threshold = 0;
  c.lane_timeouts[SessionLane::Generate] = 90000;
  return c;
}

TEST(SessionQueueConfig, FullRecordAsValueAndText) {
  SessionQueueConfig c = full_queue_config();
  // try_to_value is used because the conversion can fail, as the storage-path test below shows.
  auto v = json::try_to_value(c);
  ASSERT_TRUE(v);
  // As a value the keys print in byte order; as text they keep the declared order.
  EXPECT_EQ(json::to_string(*v), golden("settings_queue_full_value.json"));
  EXPECT_EQ(json::to_pretty(c), golden("settings_queue_full_pretty.json"));
  auto back = json::from_str<SessionQueueConfig>(json::to_pretty(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // The value form must read back to the same record as the text form.
  auto from_value = json::from_value<SessionQueueConfig>(*v);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, c);
}

TEST(SessionQueueConfig, PathThatIsNotUtf8FailsTheConversion) {
  SessionQueueConfig c;
  // The byte 0xff cannot occur in valid UTF-8, so this path has no JSON string form.
  c.storage_path = std::filesystem::path(std::string("/tmp/q\xff"));
  auto v = json::try_to_value(c);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(SessionQueueConfig, ReadingDefaultsDifferFromTheRecordDefaults) {
  // With no keys, the four limits take the reading defaults 4/12/4/2, while every other field
  // keeps the struct default.
  auto empty = json::from_str<SessionQueueConfig>("{}");
  ASSERT_TRUE(empty);
  SessionQueueConfig expected;
  expected.control_max_concurrency = 4;
  expected.query_max_concurrency = 12;
  expected.execute_max_concurrency = 4;
  expected.generate_max_concurrency = 2;
  EXPECT_EQ(*empty, expected);
  // The array sets the four limits by position. 0 is accepted as a limit, and the rest default.
  auto arr = json::from_str<SessionQueueConfig>("[1,2,3,0]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->generate_max_concurrency, 0u);
  EXPECT_FALSE(arr->enable_dlq);
  // The record's own default survives a round trip.
  auto back = json::from_str<SessionQueueConfig>(json::to_string(SessionQueueConfig{}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, SessionQueueConfig{});

  // Inside a map the later of two equal keys wins, giving Hybrid with 2, while a duplicate record
  // field fails. The snake-case key is skipped as unknown.
  auto twice = json::from_str<SessionQueueConfig>(
      R"({"laneHandlers":{"Execute":{"mode":"External","timeout_ms":1},)"
      R"("Execute":{"mode":"Hybrid","timeout_ms":2}},"laneTimeouts":{"Query":5000},)"
      R"("dlqMaxSize":null,"query_max_concurrency":1})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->lane_handlers.at(SessionLane::Execute),
            (LaneHandlerConfig{TaskHandlerMode::Hybrid, 2}));
  EXPECT_EQ(twice->lane_timeouts, (std::map<SessionLane, uint64_t>{{SessionLane::Query, 5000}}));
  EXPECT_EQ(twice->query_max_concurrency, 12u);  // the snake-case key is unknown

  // Map keys must be lane names in exact case. A null is no map and no boolean, 1.0 is no usize,
  // and 17 array elements for 16 fields leave trailing characters.
  const std::vector<ErrorCase> cases = {
      {R"({"laneTimeouts":{"query":5000}})",
       "unknown variant `query`, expected one of `Control`, `Query`, `Execute`, `Generate` at "
       "line 1 column 24"},
      {R"({"enableDlq":null})", "invalid type: null, expected a boolean at line 1 column 17"},
      {R"({"laneHandlers":null})", "invalid type: null, expected a map at line 1 column 20"},
      {R"({"queryMaxConcurrency":1.0})",
       "invalid type: floating point `1.0`, expected usize at line 1 column 26"},
      {"[4,12,4,2,{},false,null,false,false,null,null,null,null,null,null,{},0]",
       "trailing characters at line 1 column 70"},
      {R"({"enableDlq":true,"enableDlq":true})", "duplicate field `enableDlq` at line 1 column 29"},
      {"7", "invalid type: integer `7`, expected struct SessionQueueConfig at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<SessionQueueConfig>(c.text), c.error) << c.text;
  }
}

// The lane names come from the JSON enum description, so they match the written text.
TEST(SessionLane, NamesAndToolLanes) {
  EXPECT_EQ(session_lane_name(SessionLane::Control), "Control");
  EXPECT_EQ(session_lane_name(SessionLane::Generate), "Generate");
  EXPECT_EQ(json::to_string(SessionLane::Execute), R"("Execute")");
  // A lane also reads from a one-key object whose value is null.
  auto obj = json::from_str<SessionLane>(R"({"Query":null})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, SessionLane::Query);

  for (const char* t : {"ls", "read", "glob", "grep", "search", "web_fetch", "list_files",
                        "web_search"}) {
    EXPECT_EQ(session_lane_for_tool(t), SessionLane::Query) << t;
  }
  // Matching is exact: "Read" differs in case, "mcp__fs__read" only contains "read", and the empty
  // name matches no query tool.
  for (const char* t : {"bash", "write", "edit", "Read", "mcp__fs__read", ""}) {
    EXPECT_EQ(session_lane_for_tool(t), SessionLane::Execute) << t;
  }
}

}  // namespace
}  // namespace ovrin::code
