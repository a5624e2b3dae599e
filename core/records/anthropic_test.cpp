/*
 * Checks how one provider's reply and stream-event records are read from JSON text, written back,
 * shown as debug text, and turned into the shared LlmResponse and TokenUsage records. Replies go
 * through AnthropicResponse::from_json_str, then anthropic_response_to_llm or to_token_usage.
 * Stream events go through AnthropicStreamEvent::from_json_str and the json writers, and must read
 * back equal to what was written. Expected error texts are pinned word for word, including line
 * and column, so any change to the reader's messages or positions fails these tests.
 */
#include "core/records/anthropic.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/records/wire_test_support.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {
namespace {

using wire_testing::conversation;
using wire_testing::golden;
using wire_testing::parse;
using wire_testing::llm_response_value;
using wire_testing::read_error;

// --- Reply ---

TEST(AnthropicReply, GoldenReplyWithThinkingBecomesLlmResponse) {
  auto reply = AnthropicResponse::from_json_str(golden("wire_anthropic_reply.json"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  LlmResponse response = anthropic_response_to_llm(*reply);
  // llm_response_value is rendered with to_pretty and compared as text, so key order, indentation
  // and number forms of the converted response are all part of the check.
  EXPECT_EQ(json::to_pretty(llm_response_value(response)), golden("wire_anthropic_reply_llm.json"));
}

TEST(AnthropicReply, ReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each case pairs an input with the exact error text, and the column is where the reader
  // stopped. In the first case the text is 59 characters long, and stop_reason is reported missing
  // at column 59, the closing brace, because a missing field is only known once its object ends.
  // Records may also be written as arrays of their fields in declared order: usage as
  // [1,1,null,null] reads, and a one-element array is told it needs 4. A variant in array form
  // starts with its tag, so ["tool_use","t1","f"] gives 2 fields where 3 are needed.
  const Case cases[] = {
      {R"({"content":[],"usage":{"input_tokens":3,"output_tokens":1}})", "missing field `stop_reason` at line 1 column 59"},
      {R"({"content":[],"stop_reason":null,"usage":{"input_tokens":3,"output_tokens":1}})", "invalid type: null, expected a string at line 1 column 32"},
      {R"({"stop_reason":"x","usage":{"input_tokens":3,"output_tokens":1}})", "missing field `content` at line 1 column 64"},
      {R"({"content":[],"stop_reason":"x"})", "missing field `usage` at line 1 column 32"},
      {R"({"content":[],"stop_reason":"x","usage":{"input_tokens":3}})", "missing field `output_tokens` at line 1 column 58"},
      {R"({"content":[],"stop_reason":"x","usage":{"input_tokens":-1,"output_tokens":1}})", "invalid value: integer `-1`, expected usize at line 1 column 58"},
      {R"({"content":[],"stop_reason":"x","usage":{"input_tokens":1.0,"output_tokens":1}})", "invalid type: floating point `1.0`, expected usize at line 1 column 59"},
      {R"({"content":[],"stop_reason":"x","usage":[1]})", "invalid length 1, expected struct AnthropicUsage with 4 elements at line 1 column 43"},
      {R"({"content":[{"type":"image","source":{}}],"stop_reason":"x","usage":[1,1,null,null]})", "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking` at line 1 column 27"},
      {R"({"content":[{"type":"text"}],"stop_reason":"x","usage":[1,1,null,null]})", "missing field `text` at line 1 column 27"},
      {R"({"content":[{"type":"text","text":"a","type":"text"}],"stop_reason":"x","usage":[1,1,null,null]})", "duplicate field `type` at line 1 column 44"},
      {R"({"content":[{"type":1,"text":"a"}],"stop_reason":"x","usage":[1,1,null,null]})", "invalid type: integer `1`, expected variant identifier at line 1 column 21"},
      {R"({"content":[{"text":"a"}],"stop_reason":"x","usage":[1,1,null,null]})", "missing field `type` at line 1 column 24"},
      {R"({"content":["text"],"stop_reason":"x","usage":[1,1,null,null]})", "invalid type: string \"text\", expected internally tagged enum AnthropicContentBlock at line 1 column 18"},
      {R"({"content":[["tool_use","t1","f"]],"stop_reason":"x","usage":[1,1,null,null]})", "invalid length 2, expected struct variant AnthropicContentBlock::ToolUse with 3 elements at line 1 column 33"},
      {R"([null,null,null,[],"x"])", "invalid length 5, expected struct AnthropicResponse with 6 elements at line 1 column 23"},
      {R"(7)", "invalid type: integer `7`, expected struct AnthropicResponse at line 1 column 1"},
  };
  // read_error gives the error text from reading the input as the named type, and the input is
  // printed on a mismatch so the failing case is plain.
  for (const Case& c : cases) EXPECT_EQ(read_error<AnthropicResponse>(c.text), c.error) << c.text;

  // The tag may come last; an input may be any value; the cache counts may be null.
  auto reply = AnthropicResponse::from_json_str(
      R"({"content":[{"name":"f","input":null,"id":"t1","type":"tool_use"}],"stop_reason":"tool_use","usage":{"input_tokens":2,"output_tokens":3,"cache_read_input_tokens":null,"cache_creation_input_tokens":4}})");
  ASSERT_TRUE(reply) << reply.error().to_string();
  // A null tool input is kept as a JSON null value, not refused.
  EXPECT_EQ(reply->content.at(0), AnthropicContentBlock(AnthropicToolUseBlock{"t1", "f", nullptr}));
  // id and type are optional and stay empty when the reply leaves them out.
  EXPECT_FALSE(reply->id);
  EXPECT_FALSE(reply->response_type);
  TokenUsage usage = to_token_usage(reply->usage);
  // The total of 5 is input 2 plus output 3; the null cache-read count stays absent, and the
  // cache-creation count 4 lands in the last field.
  EXPECT_EQ(usage, (TokenUsage{2, 3, 5, std::nullopt, 4}));
}

TEST(AnthropicReply, TotalTokensSaturate) {
  // Input at the largest uint64_t plus output 2 would wrap round to 1; the total is expected to
  // stop at the largest value instead.
  AnthropicUsage u{std::numeric_limits<uint64_t>::max(), 2, std::nullopt, std::nullopt};
  EXPECT_EQ(to_token_usage(u).total_tokens, std::numeric_limits<uint64_t>::max());
}

TEST(AnthropicReply, DebugForms) {
  auto reply = AnthropicResponse::from_json_str(
      R"({"id":"m1","type":"message","content":[{"type":"text","text":"hi\n"},{"type":"tool_use","id":"t","name":"f","input":{"b":1,"a":[true]}},{"type":"thinking","thinking":"x","signature":"s"},{"type":"redacted_thinking","data":"d"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1,"cache_creation_input_tokens":7}})");
  ASSERT_TRUE(reply) << reply.error().to_string();
  // The tool input, written with b before a, is shown as compact JSON with key a first. The absent
  // model shows as None, and the newline in the text stays escaped inside quotes.
  EXPECT_EQ(debug_string(*reply),
            "AnthropicResponse { id: Some(\"m1\"), model: None, response_type: Some(\"message\"), "
            "content: [Text { text: \"hi\\n\" }, ToolUse { id: \"t\", name: \"f\", input: "
            "{\"a\":[true],\"b\":1} }, Thinking { thinking: \"x\", signature: \"s\" }, "
            "RedactedThinking { data: \"d\" }], stop_reason: \"end_turn\", usage: AnthropicUsage "
            "{ input_tokens: 3, output_tokens: 1, cache_read_input_tokens: None, "
            "cache_creation_input_tokens: Some(7) } }");
  EXPECT_EQ(debug_string(reply->content[0]), "Text { text: \"hi\\n\" }");
  EXPECT_EQ(debug_string(reply->usage),
            "AnthropicUsage { input_tokens: 3, output_tokens: 1, cache_read_input_tokens: None, "
            "cache_creation_input_tokens: Some(7) }");
}

// --- Stream events ---

TEST(AnthropicStream, GoldenTranscript) {
  // Each case carries a payload, its expected outcome text and the transcript line it came from,
  // which is printed when the case fails.
  auto cases = wire_testing::stream_cases("wire_anthropic_stream.txt");
  // A lower bound on the case count keeps a missing or badly split transcript from passing with
  // few or no checks.
  ASSERT_GT(cases.size(), 15u);
  for (const auto& c : cases) {
    EXPECT_EQ(wire_testing::stream_outcome<AnthropicStreamEvent>(c.payload), c.expected)
        << "wire_anthropic_stream.txt:" << c.line;
  }
}

TEST(AnthropicStream, ReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Errors about a nested value, such as a missing index or a bad delta tag, are expected without
  // a line and column, while errors found at the top level carry one. A numeric tag must fall
  // within the variant count: deltas have four variants, so 4 is refused. Only one value may be
  // read: the second ping starts at column 17, after the 15-character first object and a space.
  const Case cases[] = {
      {R"({"type":"pong"})", "unknown variant `pong`, expected one of `message_start`, `content_block_start`, `content_block_delta`, `content_block_stop`, `message_delta`, `message_stop`, `ping`, `error` at line 1 column 14"},
      {R"({"type":"content_block_stop"})", "missing field `index`"},
      {R"({"index":0})", "missing field `type` at line 1 column 11"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum AnthropicStreamEvent at line 1 column 6"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text","text":"x"}})", "unknown variant `text`, expected one of `text_delta`, `input_json_delta`, `thinking_delta`, `signature_delta`"},
      {R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})", "invalid value: integer `-1`, expected usize"},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})", "missing field `index`"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":4,"text":"x"}})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"},"index":1})", "duplicate field `index`"},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"image"}})", "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking`"},
      {R"({"type":"message_delta","delta":{"stop_reason":"x"}})", "missing field `usage`"},
      {R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":1}})", "invalid type: null, expected a string"},
      {R"({"type":"message_start","message":{"id":"m"}})", "missing field `usage`"},
      {R"({"type":"message_start","message":"m"})", "invalid type: string \"m\", expected struct AnthropicMessageStart"},
      {R"({"type":"error","error":{"type":"t"}})", "missing field `message`"},
      {R"({"type":"error","error":["t"]})", "invalid length 1, expected struct AnthropicError with 2 elements"},
      {R"(["content_block_start",0])", "invalid length 1, expected struct variant AnthropicStreamEvent::ContentBlockStart with 2 elements"},
      {R"(["message_delta",[],[]])", "invalid length 0, expected struct AnthropicMessageDeltaData with 1 element"},
      {R"(["message_delta",["x"],[]])", "invalid length 0, expected struct AnthropicOutputUsage with 1 element"},
      {R"({"type":"ping"} {"type":"ping"})", "trailing characters at line 1 column 17"},
  };
  for (const Case& c : cases) {
    auto r = AnthropicStreamEvent::from_json_str(c.text);
    // Success maps to an empty string, so an input that reads without error fails against its
    // expected message instead of passing unnoticed.
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error) << c.text;
  }
}

TEST(AnthropicStream, HeldMembersAreEnteredUpToTheNestingLimit) {
  // Builds a ping event with an extra member x holding depth nested empty arrays; x is not part of
  // the event, yet its nesting is still walked and counted.
  auto nested = [](int depth) {
    return R"({"type":"ping","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // 126 levels are accepted and one more is refused. The error points at column 146, the last of
  // 127 opening brackets that follow the 19-character prefix {"type":"ping","x":.
  EXPECT_TRUE(AnthropicStreamEvent::from_json_str(nested(126)));
  auto deep = AnthropicStreamEvent::from_json_str(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 146");
}

TEST(AnthropicStream, NestedTagsMayBeVariantIndexes) {
  // Inside a variant, a numeric tag stands for the variant's place in the declared order: 1 here
  // picks tool_use, the one after text.
  auto start = AnthropicStreamEvent::from_json_str(
      R"({"type":"content_block_start","index":2,"content_block":{"type":1,"id":"t","name":"f","input":{}}})");
  ASSERT_TRUE(start) << start.error().to_string();
  EXPECT_EQ(*start, AnthropicStreamEvent(AnthropicContentBlockStartEvent{
                        2, AnthropicToolUseBlock{"t", "f", json::Value::object()}}));
  auto delta = AnthropicStreamEvent::from_json_str(
      R"(["content_block_delta",0,[3,"sig"]])");
  ASSERT_TRUE(delta) << delta.error().to_string();
  EXPECT_EQ(*delta, AnthropicStreamEvent(AnthropicContentBlockDeltaEvent{
                        0, AnthropicSignatureDelta{"sig"}}));
}

TEST(AnthropicRecords, WrittenFormsAndReadBack) {
  const AnthropicStreamEvent events[] = {
      AnthropicMessageStartEvent{{"m", std::nullopt, "message", {10, 1, 0, std::nullopt}}},
      AnthropicContentBlockStartEvent{0, AnthropicThinkingBlock{"", ""}},
      AnthropicContentBlockDeltaEvent{1, AnthropicInputJsonDelta{"{\"a\""}},
      AnthropicContentBlockStopEvent{1},
      AnthropicMessageDeltaEvent{{"end_turn"}, {15}},
      AnthropicMessageStopEvent{},
      AnthropicPingEvent{},
      AnthropicErrorEvent{{"overloaded_error", "Overloaded"}},
  };
  // The tag first and declared order in text; byte order in a value.
  EXPECT_EQ(json::to_string(events[0]),
            R"({"type":"message_start","message":{"id":"m","model":null,"type":"message","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":null}}})");
  EXPECT_EQ(json::to_string(json::to_value(events[0])),
            R"({"message":{"id":"m","model":null,"type":"message","usage":{"cache_creation_input_tokens":null,"cache_read_input_tokens":0,"input_tokens":10,"output_tokens":1}},"type":"message_start"})");
  // The pretty form indents by two spaces and keeps the tag first and the declared field order,
  // like the compact form.
  EXPECT_EQ(json::to_pretty(events[4]),
            "{\n  \"type\": \"message_delta\",\n  \"delta\": {\n    \"stop_reason\": \"end_turn\"\n"
            "  },\n  \"usage\": {\n    \"output_tokens\": 15\n  }\n}");
  EXPECT_EQ(json::to_string(events[6]), R"({"type":"ping"})");
  // Every event must read back equal from compact text, from pretty text and from a JSON value, so
  // writer and reader agree on all three forms, down to the empty thinking block and the
  // field-less ping.
  for (const AnthropicStreamEvent& e : events) {
    for (const std::string& text : {json::to_string(e), json::to_pretty(e)}) {
      auto back = AnthropicStreamEvent::from_json_str(text);
      ASSERT_TRUE(back) << text << ": " << back.error().to_string();
      EXPECT_EQ(*back, e) << text;
    }
    auto from_value = json::from_value<AnthropicStreamEvent>(json::to_value(e));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, e);
  }
}

}  // namespace
}  // namespace ovrin::code
