/*
 * Checks the request body builder against a golden conversation and a table of small cases, each
 * compared as the compact text of the value read back from the body. Further cases check that only
 * the last of three tools carries the cache mark, that messages drop "reasoning_content", and that
 * a parsed reply's content is sent back as it was received.
 */
#include "core/llm/anthropic_request.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/records/anthropic.hpp"
#include "core/records/wire_test_support.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {
namespace {

using wire_testing::conversation;
using wire_testing::golden;
using wire_testing::parse;
using wire_testing::read_error;

// --- Request body ---

AnthropicRequestSettings make(std::string model, uint64_t max_tokens = 8192,
                              std::optional<float> temperature = {},
                              std::optional<uint64_t> budget = {}, bool stream = false,
                              std::optional<ToolChoice> choice = {}) {
  // Aggregate initialization follows the field order of AnthropicRequestSettings, so reordering
  // those fields silently changes what each argument sets.
  return {std::move(model), max_tokens, temperature, budget, stream, choice};
}

TEST(AnthropicRequest, GoldenConversationBody) {
  auto messages = conversation(golden("wire_conversation.json"));
  // Temperature 0.2 together with a budget of 1024, so the golden body must hold temperature 1.0,
  // the thinking member and "stream": true.
  AnthropicRequestSettings settings{"claude-test", 16000, 0.2f, 1024, true};
  json::Value body = build_anthropic_request_body(messages, "You are a coding agent.\nBe brief.",
                                                  wire_testing::sample_tools(), settings);
  // The pretty form is compared with the file text, and the compact form with the file parsed and
  // rewritten, so both layout and content are checked.
  EXPECT_EQ(json::to_pretty(body), golden("wire_anthropic_request.json"));
  EXPECT_EQ(json::to_string(body), json::to_string(parse(golden("wire_anthropic_request.json"))));
}

TEST(AnthropicRequest, BodyMembers) {
  auto hi = conversation(R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
  auto tools = wire_testing::sample_tools();
  // A third tool is appended so that the cache mark can be seen moving to whichever tool is last.
  std::vector<ToolDefinition> three = tools;
  three.push_back({"ls", "List.", parse("{}")});
  struct Case {
    const char* name;
    std::optional<std::string_view> system;
    std::span<const ToolDefinition> tools;
    AnthropicRequestSettings settings;
    const char* body;
  };
  // Used to show that a temperature with no JSON number form is written as null.
  const float inf = std::numeric_limits<float>::infinity();
  // Each expected body lists its keys in ascending order, the order the writer keeps by hand.
  const Case cases[] = {
      {"defaults: model, maximum and messages only", {}, {}, make("m"),
       R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m"})"},
      {"an empty system prompt is one cached block", "", {}, make("m", 10),
       R"({"max_tokens":10,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}]})"},
      {"only the last tool carries the cache mark", "S", tools, make("m", 10),
       R"({"max_tokens":10,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],"tools":[{"description":"Read a file of the workspace.","input_schema":{"properties":{"limit":{"type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"read"},{"cache_control":{"type":"ephemeral"},"description":"Run a shell command.","input_schema":{"properties":{"command":{"type":"string"}},"required":["command"],"type":"object"},"name":"bash"}]})"},
      {"temperature widened without a budget", {}, {}, make("m", 10, 0.2f),
       R"({"max_tokens":10,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","temperature":0.20000000298023224})"},
      {"a budget forces temperature 1.0", {}, {}, make("m", 10, 0.2f, 1024),
       R"({"max_tokens":10,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","temperature":1.0,"thinking":{"budget_tokens":1024,"type":"enabled"}})"},
      {"a budget adds the temperature when none is set", {}, {}, make("m", 10, std::nullopt, 5),
       R"({"max_tokens":10,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","temperature":1.0,"thinking":{"budget_tokens":5,"type":"enabled"}})"},
      {"an infinite temperature is null", {}, {}, make("m", 10, inf),
       R"({"max_tokens":10,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","temperature":null})"},
      {"streamed", {}, {}, make("m", 10, 0.7f, std::nullopt, true),
       R"({"max_tokens":10,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":true,"temperature":0.699999988079071})"},      {"tool choice none beside the tools", {}, tools,
       make("m", 10, std::nullopt, std::nullopt, true, ToolChoice::None),
       R"({"max_tokens":10,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":true,"tool_choice":{"type":"none"},"tools":[{"description":"Read a file of the workspace.","input_schema":{"properties":{"limit":{"type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"read"},{"cache_control":{"type":"ephemeral"},"description":"Run a shell command.","input_schema":{"properties":{"command":{"type":"string"}},"required":["command"],"type":"object"},"name":"bash"}]})"},
      {"a tool choice without tools is not sent", {}, {},
       make("m", 10, std::nullopt, std::nullopt, false, ToolChoice::None),
       R"({"max_tokens":10,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m"})"},
  };
  // The case name is printed on failure, because the expected bodies differ only in small parts.
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_string(build_anthropic_request_body(hi, c.system, c.tools, c.settings)),
              c.body)
        << c.name;
  }

  // With three tools, indexes 0 and 1 must lack the mark and index 2 must carry it.
  json::Value body = build_anthropic_request_body(hi, {}, three, make("m"));
  const auto& entries = body["tools"].as_array();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[0].contains("cache_control"));
  EXPECT_FALSE(entries[1].contains("cache_control"));
  EXPECT_TRUE(entries[2].contains("cache_control"));
}

TEST(AnthropicRequest, MessagesTravelInTheirOwnFormWithoutReasoning) {
  // The input holds a reasoning text, a tool result with a cache mark and a null is_error, and a
  // message with an empty role and no content.
  auto messages = conversation(R"([
    {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"a"}],"reasoning_content":"r"},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"x","is_error":null,"cache_control":{"type":"ephemeral"}}]},
    {"role":"","content":[]}
  ])");
  json::Value body = build_anthropic_request_body(messages, {}, {}, make("m"));
  // The expected text drops reasoning_content and the tool result's cache mark, keeps is_error as
  // null, and keeps the empty message as it is.
  EXPECT_EQ(json::to_string(body["messages"]),
            R"([{"content":[{"signature":"s","thinking":"t","type":"thinking"},{"text":"a","type":"text"}],"role":"assistant"},{"content":[{"content":"x","is_error":null,"tool_use_id":"c1","type":"tool_result"}],"role":"user"},{"content":[],"role":""}])");
}

// A reply is parsed and turned into an LlmResponse, and its message is sent as a one-message
// conversation; the content sent must equal the reply's content value, thinking signature
// included.
TEST(AnthropicRequest, ThinkingOfAReplyGoesBackUnchanged) {
  auto reply = AnthropicResponse::from_json_str(golden("wire_anthropic_reply.json"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  LlmResponse response = anthropic_response_to_llm(*reply);
  // Kept in the assistant message, the thinking goes back to the provider unchanged.
  json::Value body = build_anthropic_request_body(std::span(&response.message, 1), {}, {}, make("m"));
  json::Value sent = body["messages"][0]["content"];
  json::Value received = parse(golden("wire_anthropic_reply.json"))["content"];
  EXPECT_EQ(sent, received);
}

}  // namespace
}  // namespace ovrin::code
