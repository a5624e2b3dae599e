/*
 * Tests the reply accessors over mixed content blocks, the JSON output of LlmResponseMeta with
 * absent versus zero or empty fields, and the truncation done by whole_millis.
 */
#include "core/records/llm_response.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ovrin::code {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Usage and meta stay default and the stop reason is fixed, so equality in the tests depends only
// on the blocks.
LlmResponse reply(std::vector<ContentBlock> blocks) {
  return LlmResponse{Message{"assistant", std::move(blocks), std::nullopt}, {}, "end_turn", {}};
}

TEST(LlmResponse, TextAndToolCalls) {
  const Value args = Value::object({{"path", "a"}, {"n", Value::array({1, nullptr})}});
  struct Case {
    std::vector<ContentBlock> blocks;
    std::string text;
    std::vector<ToolCall> calls;
  };
  // Text joins text blocks only ("A" and "B" give "AB"); image, tool result and thinking blocks
  // add neither text nor calls.
  const Case cases[] = {
      {{TextBlock{"A"}, ToolUseBlock{"c1", "read", args}, TextBlock{"B"}},
       "AB",
       {{"c1", "read", args}}},
      // Arguments of any JSON kind are copied as they are.
      {{ToolUseBlock{"c1", "a", "text"}, ToolUseBlock{"c2", "b", 42}, ToolUseBlock{"c3", "c", {}}},
       "",
       {{"c1", "a", "text"}, {"c2", "b", 42}, {"c3", "c", nullptr}}},
      {{ImageBlock{}, ToolResultBlock{"c1", std::string("r"), true}, ThinkingBlock{"t", "s"},
        RedactedThinkingBlock{"d"}},
       "",
       {}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    const LlmResponse r = reply(c.blocks);
    const LlmResponse before = r;
    EXPECT_EQ(r.text(), c.text);
    std::vector<ToolCall> calls = r.tool_calls();
    EXPECT_EQ(calls, c.calls);
    // The calls are copies: changing them leaves the reply alone.
    for (ToolCall& call : calls) call.args = "changed";
    EXPECT_EQ(r, before);
  }
}

TEST(LlmResponseMeta, AbsentFieldsAreLeftOut) {
  struct Case {
    LlmResponseMeta meta;
    std::string value;
  };
  LlmResponseMeta two;
  two.provider = "anthropic";
  two.duration_ms = 1234;
  // Zero and an empty string are present values and are written; only absence drops a field.
  LlmResponseMeta zero;
  zero.first_token_ms = 0;
  zero.response_id = "";
  const LlmResponseMeta all{"openai", "gpt", "https://h/v1/chat/completions", "id-1", "gpt-x",
                            "chat.completion", 5, 9};
  const Case cases[] = {
      {{}, "{}"},
      {two, R"({"duration_ms":1234,"provider":"anthropic"})"},
      {zero, R"({"first_token_ms":0,"response_id":""})"},
      {all,
       R"({"duration_ms":9,"first_token_ms":5,"provider":"openai","request_model":"gpt",)"
       R"("request_url":"https://h/v1/chat/completions","response_id":"id-1",)"
       R"("response_model":"gpt-x","response_object":"chat.completion"})"},
  };
  // A Value sorts its keys, so duration_ms precedes provider here, unlike the direct text form
  // below.
  for (const auto& c : cases) EXPECT_EQ(json::to_string(json::to_value(c.meta)), c.value);
  // Declared order in text.
  EXPECT_EQ(json::to_string(two), R"({"provider":"anthropic","duration_ms":1234})");
}

TEST(WholeMillis, RoundsDown) {
  EXPECT_EQ(whole_millis(0ns), 0u);
  EXPECT_EQ(whole_millis(999'999ns), 0u);
  EXPECT_EQ(whole_millis(1ms), 1u);
  // 2 s plus 345,678,901 ns is 2,345.678901 ms, truncated to 2345.
  EXPECT_EQ(whole_millis(2s + 345'678'901ns), 2345u);
  EXPECT_EQ(whole_millis(-5ms), 0u);
}

}  // namespace
}  // namespace ovrin::code
