/*
 * Checks the harness records against golden decision cases and hand-written JSON: a Decision read
 * from a full reply's result, the null-payload difference between modify and allow, the two key
 * orders of written records, and the clamping of token counts to 32 bits.
 */
#include "core/records/vesk.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/records/protocol_test_support.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

using json::Value;

TEST(VeskRecords, GoldenDecisionCases) {
  size_t n = protocol_testing::run_cases("protocol_vesk_cases.json",
                                         {{"Decision", protocol_testing::read_case<Decision>}});
  // More than 30 cases must run, so a golden file that lost its cases fails instead of passing on
  // zero checks.
  EXPECT_GT(n, 30u);
}

// The reply is read as text into a Value first, so a repeated key keeps its later value.
TEST(VeskRecords, DecisionFromReplyText) {
  auto reply = json::parse(
      R"({"jsonrpc":"2.0","id":4,"result":{"decision":"escalate","reason":"r","reason":"s"}})");
  ASSERT_TRUE(reply);
  // Only the result member is read; its "decision" tag picks EscalateDecision, and the absent
  // target reads as nullopt.
  auto d = json::from_value<Decision>((*reply)["result"]);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_TRUE(*d == Decision(EscalateDecision{"s", std::nullopt}));

  // A modify decision keeps a null payload as a value; an allow decision treats it as absent.
  auto modify =
      json::from_value<Decision>(*json::parse(R"({"decision":"modify","modified_payload":null})"));
  ASSERT_TRUE(modify);
  ASSERT_TRUE(std::holds_alternative<ModifyDecision>(*modify));
  EXPECT_TRUE(std::get<ModifyDecision>(*modify).modified_payload.is_null());
  auto allow =
      json::from_value<Decision>(*json::parse(R"({"decision":"allow","modified_payload":null})"));
  ASSERT_TRUE(allow);
  ASSERT_TRUE(std::holds_alternative<AllowDecision>(*allow));
  EXPECT_FALSE(std::get<AllowDecision>(*allow).modified_payload.has_value());
}

TEST(VeskRecords, HandshakeWrittenInDeclaredOrderAndAsValue) {
  AgentInfo info = AgentInfo::ovrin();
  // Going through json::to_value writes keys sorted by name, while json::to_string on the record
  // itself, below, keeps the declared field order.
  EXPECT_EQ(json::to_string(json::to_value(info)),
            R"({"capabilities":["pre_action","post_action","pre_prompt","query","batch"],)"
            R"("framework":"ovrin-vesk","version":"2.0.2"})");
  EXPECT_EQ(json::to_string(info),
            R"({"framework":"ovrin-vesk","version":"2.0.2",)"
            R"("capabilities":["pre_action","post_action","pre_prompt","query","batch"]})");

  // make fills in the protocol version and agent info, so only the two ids come from the caller;
  // the nested agent_info object is sorted too in the Value form.
  HandshakeRequest hello = HandshakeRequest::make("sess-1", "agent-7");
  EXPECT_EQ(json::to_string(json::to_value(hello)),
            R"({"agent_id":"agent-7","agent_info":{"capabilities":["pre_action","post_action",)"
            R"("pre_prompt","query","batch"],"framework":"ovrin-vesk","version":"2.0.2"},)"
            R"("protocol_version":"2.0","session_id":"sess-1"})");
  // Pretty text uses a two-space indent, one array element per line and the declared order at
  // every level.
  EXPECT_EQ(json::to_pretty(hello),
            "{\n"
            "  \"protocol_version\": \"2.0\",\n"
            "  \"agent_info\": {\n"
            "    \"framework\": \"ovrin-vesk\",\n"
            "    \"version\": \"2.0.2\",\n"
            "    \"capabilities\": [\n"
            "      \"pre_action\",\n"
            "      \"post_action\",\n"
            "      \"pre_prompt\",\n"
            "      \"query\",\n"
            "      \"batch\"\n"
            "    ]\n"
            "  },\n"
            "  \"session_id\": \"sess-1\",\n"
            "  \"agent_id\": \"agent-7\"\n"
            "}");
}

TEST(VeskRecords, TokenUsageInfoValues) {
  EXPECT_EQ(json::to_string(json::to_value(TokenUsageInfo{10, 5, 15})),
            R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15})");
  EXPECT_EQ(json::to_string(TokenUsageInfo{10, 5, 15}),
            R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})");
  // In-range extremes, including the int32 minimum, are written unchanged.
  EXPECT_EQ(json::to_string(json::to_value(TokenUsageInfo{-1, 0, -2147483648})),
            R"({"completion_tokens":0,"prompt_tokens":-1,"total_tokens":-2147483648})");

  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  struct Case {
    TokenUsageInfo got, expected;
  };
  // Each case traces saturate: 2147483648 and the uint64 and uint32 maxima exceed 2147483647 and
  // clamp to it, the int64 minimum clamps to -2147483648, and in-range values pass through.
  const Case cases[] = {
      {TokenUsageInfo::saturating<uint64_t>(1, 2, 3), {1, 2, 3}},
      {TokenUsageInfo::saturating<uint64_t>(2147483647, 2147483648, kHuge),
       {2147483647, 2147483647, 2147483647}},
      {TokenUsageInfo::saturating<uint32_t>(4294967295u, 7, 4294967295u),
       {2147483647, 7, 2147483647}},
      {TokenUsageInfo::saturating<int64_t>(-5, std::numeric_limits<int64_t>::min(), 0),
       {-5, -2147483648, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace ovrin::code
