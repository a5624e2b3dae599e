/*
 * Checks the OpenAI wire records against expected text: the streamed-text merge helper, the
 * conversion of a full reply into an LLM response, the exact error messages of the readers, a
 * golden stream transcript, and the written forms of the records read back. Most tests are tables:
 * each case pairs an input with its expected output, and a failure names the case or its input.
 * Golden files and the error and outcome texts come from the wire_testing helpers. Replies are
 * compared as compact or pretty JSON of llm_response_value, so key order and spacing count.
 */
#include "core/records/openai.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/records/wire_test_support.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

using wire_testing::conversation;
using wire_testing::golden;
using wire_testing::parse;
using wire_testing::llm_response_value;
using wire_testing::read_error;

// --- Merging streamed text ---

TEST(MergeStreamTextFragment, AppendsUnlessTheWholeTextIsResent) {
  // One call of the merge on the shared gathered string: fresh is what the call returns (the text
  // it added, or nullopt when it added nothing) and gathered is the whole text after the call.
  struct Step {
    const char* fragment;
    std::optional<std::string> fresh;
    const char* gathered;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Traces of the expected rule: with "Hel" gathered, "Hello" starts with it and is longer, so
  // only "lo" is added; then "lo" does not start with "Hello", so it is added whole, giving
  // "Hellolo". "ab" after "ab" is not longer than the text, so it is appended, giving "abab". An
  // empty fragment returns nullopt and leaves the text as it was.
  const Case cases[] = {
      {"plain fragments", {{"Hel", "Hel", "Hel"}, {"l", "l", "Hell"}, {"o", "o", "Hello"}}},
      {"a repeated fragment is kept", {{"ha", "ha", "ha"}, {"ha", "ha", "haha"}}},
      {"repeated line feeds are kept", {{"\n", "\n", "\n"}, {"\n", "\n", "\n\n"}}},
      {"a resend of the whole text adds only its tail",
       {{"Hel", "Hel", "Hel"},
        {"Hello", "lo", "Hello"},
        {"lo", "lo", "Hellolo"},
        {"Hellolo!", "!", "Hellolo!"}}},
      {"an empty fragment adds nothing", {{"", std::nullopt, ""}, {"a", "a", "a"}, {"", std::nullopt, "a"}}},
      {"a fragment equal to the text is not a resend", {{"ab", "ab", "ab"}, {"ab", "ab", "abab"}}},
      {"multi-byte text", {{"h\xC3\xA9", "h\xC3\xA9", "h\xC3\xA9"}, {"h\xC3\xA9!", "!", "h\xC3\xA9!"}}},
  };
  // Each case starts from an empty string, so no case depends on the text left by another.
  for (const Case& c : cases) {
    std::string gathered;
    for (const Step& s : c.steps) {
      EXPECT_EQ(merge_stream_text_fragment(gathered, s.fragment), s.fresh) << c.name << ": " << s.fragment;
      EXPECT_EQ(gathered, s.gathered) << c.name << ": " << s.fragment;
    }
  }
}

// --- Reply records ---

TEST(OpenAiReply, GoldenReplyBecomesLlmResponse) {
  // Collects the log events raised from here on, so the warnings of the conversion can be counted
  // at the end.
  log::CaptureSink logs("warn");
  auto reply = OpenAiResponse::from_json_str(golden("wire_openai_reply.json"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_EQ(reply->choices.size(), 2u);  // the second is read and then ignored
  auto response = openai_response_to_llm(*reply);
  ASSERT_TRUE(response);
  // The pretty form is compared byte for byte with the golden file, so that file must use the same
  // key order and indentation.
  EXPECT_EQ(json::to_pretty(llm_response_value(*response)), golden("wire_openai_reply_llm.json"));
  // The third tool call's arguments are cut off: one warning, and the call is still there.
  EXPECT_EQ(logs.events().size(), 1u);
}

// Each case reads a raw reply, converts it, and compares the compact JSON of the result.
TEST(OpenAiReply, Conversion) {
  struct Case {
    const char* name;
    const char* reply;
    const char* response;  // compact form of llm_response_value
  };
  // In the second case total_tokens stays 99 although 10 + 5 is 15, so the total is never
  // recomputed. In the third, arguments "  " become {}, "[1]" becomes [1] and "7" becomes 7.
  const Case cases[] = {
      {"empty content and no tool calls give no block; null details give no cache count",
       R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}],"usage":{"prompt_tokens_details":null}})",
       R"({"message":{"content":[],"role":"assistant"},"meta":{},"stop_reason":"stop","usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"},
      {"counts copied, not summed; cached tokens read; empty reasoning kept",
       R"({"id":"c9","object":"chat.completion","choices":[{"message":{"content":"x","reasoning_content":""}}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":99,"prompt_tokens_details":{"cached_tokens":8}}})",
       R"({"message":{"content":[{"text":"x","type":"text"}],"reasoning_content":"","role":"assistant"},"meta":{"response_id":"c9","response_object":"chat.completion"},"stop_reason":null,"usage":{"cache_read_tokens":8,"cache_write_tokens":null,"completion_tokens":5,"prompt_tokens":10,"total_tokens":99}})"},
      {"blank arguments give an empty object; arrays and numbers are taken as they are",
       R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"  "}},{"id":"b","function":{"name":"g","arguments":"[1]"}},{"id":"c","function":{"name":"h","arguments":"7"}}]}}],"usage":{"prompt_tokens_details":{}}})",
       R"({"message":{"content":[{"id":"a","input":{},"name":"f","type":"tool_use"},{"id":"b","input":[1],"name":"g","type":"tool_use"},{"id":"c","input":7,"name":"h","type":"tool_use"}],"role":"assistant"},"meta":{},"stop_reason":null,"usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"},
  };
  for (const Case& c : cases) {
    auto reply = OpenAiResponse::from_json_str(c.reply);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().to_string();
    auto response = openai_response_to_llm(*reply);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(json::to_string(llm_response_value(*response)), c.response) << c.name;
  }
  // A reply with no choices reads without error, yet the conversion gives nothing: it needs a
  // choice to take the message from.
  auto none = OpenAiResponse::from_json_str(R"({"choices":[],"usage":{}})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(openai_response_to_llm(*none));
}

// Each case holds the full error text, position included. For {"choices":[]} the text is 14
// characters long and the missing `usage` is reported at column 14, the closing brace. Array forms
// are read by position: the response takes 5 elements and a choice 2, so shorter arrays fail with
// their length.
TEST(OpenAiReply, ReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"choices":[]})", "missing field `usage` at line 1 column 14"},
      {R"({"usage":{}})", "missing field `choices` at line 1 column 12"},
      {R"({"choices":[],"usage":null})", "invalid type: null, expected struct OpenAiUsage at line 1 column 26"},
      {R"({"choices":[],"usage":{"prompt_tokens":null}})", "invalid type: null, expected usize at line 1 column 43"},
      {R"({"choices":[],"usage":{"prompt_tokens":-1}})", "invalid value: integer `-1`, expected usize at line 1 column 41"},
      {R"({"choices":[],"usage":{"total_tokens":1.5}})", "invalid type: floating point `1.5`, expected usize at line 1 column 41"},
      {R"({"choices":[],"choices":[],"usage":{}})", "duplicate field `choices` at line 1 column 23"},
      {R"({"choices":[{"finish_reason":"stop"}],"usage":{}})", "missing field `message` at line 1 column 36"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}],"usage":{}})",
       "missing field `id` at line 1 column 80"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":null,"function":{"name":"f","arguments":"{}"}}]}}],"usage":{}})",
       "invalid type: null, expected a string at line 1 column 48"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"t","function":{"name":"f","arguments":{}}}]}}],"usage":{}})",
       "invalid type: map, expected a string at line 1 column 83"},
      {R"({"choices":{},"usage":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"("reply")", "invalid type: string \"reply\", expected struct OpenAiResponse at line 1 column 7"},
      {R"([null,null,null,[]])", "invalid length 4, expected struct OpenAiResponse with 5 elements at line 1 column 19"},
      {R"([null,null,null,[[]],{}])", "invalid length 0, expected struct OpenAiChoice with 2 elements at line 1 column 19"},
      {R"({"choices":[],"usage":{}} x)", "trailing characters at line 1 column 27"},
  };
  // read_error gives the text of the error a failed read returns.
  for (const Case& c : cases) EXPECT_EQ(read_error<OpenAiResponse>(c.text), c.error) << c.text;

  // The array form may leave off no field but the defaulted ones; its usage defaults too.
  auto short_form = OpenAiResponse::from_json_str(R"(["c1",null,"m",[[{"content":"x","reasoning_content":null,"tool_calls":null},null]],[1,2,3]])");
  ASSERT_TRUE(short_form) << short_form.error().to_string();
  // The usage array [1,2,3] fills prompt, completion and total tokens by position, so the total is
  // 3; prompt_tokens_details, left off, stays absent.
  EXPECT_EQ(short_form->usage.total_tokens, 3u);
  EXPECT_FALSE(short_form->usage.prompt_tokens_details);
}

// Each transcript line is read as a chunk and its outcome compared with the expected text; the
// content deltas are then merged in order, as a stream would be.
TEST(OpenAiStream, GoldenTranscript) {
  auto cases = wire_testing::stream_cases("wire_openai_stream.txt");
  // A missing or unreadable transcript would give no cases and pass unnoticed; this demands a real
  // one.
  ASSERT_GT(cases.size(), 10u);
  std::string text;
  for (const auto& c : cases) {
    if (c.payload == "[DONE]") continue;  // the end marker is the stream processor's
    std::string outcome = wire_testing::stream_outcome<OpenAiStreamChunk>(c.payload);
    EXPECT_EQ(outcome, c.expected) << "wire_openai_stream.txt:" << c.line;
    auto chunk = OpenAiStreamChunk::from_json_str(c.payload);
    // A payload that fails to read has already had its error checked above; it adds no text.
    if (!chunk) continue;
    for (const auto& choice : chunk->choices) {
      if (choice.delta && choice.delta->content) merge_stream_text_fragment(text, *choice.delta->content);
    }
  }
  EXPECT_EQ(text, "Hello, world!\n\nBye.");
}

// --- Written forms of the records ---

TEST(OpenAiRecords, WrittenFormsAndReadBack) {
  // One choice whose delta holds a tool call at index 1 with no id, name "read" and the partial
  // arguments "{"; usage has details with no cached count.
  OpenAiStreamChunk chunk;
  chunk.id = "c1";
  OpenAiStreamChoice choice;
  OpenAiDelta delta;
  delta.tool_calls = std::vector<OpenAiToolCallDelta>{{1, std::nullopt, OpenAiFunctionDelta{"read", "{"}}};
  choice.delta = delta;
  chunk.choices.push_back(choice);
  chunk.usage = OpenAiUsage{3, 2, 5, OpenAiPromptTokensDetails{}};

  // Declared order and null for absent values in text; byte order in a value.
  EXPECT_EQ(json::to_string(chunk),
            R"({"id":"c1","object":null,"model":null,"choices":[{"message":null,"delta":{"content":null,"reasoning_content":null,"tool_calls":[{"index":1,"id":null,"function":{"name":"read","arguments":"{"}}]},"finish_reason":null}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,"prompt_tokens_details":{"cached_tokens":null}}})");
  // The Value form reorders the keys but keeps null for the absent cached_tokens.
  EXPECT_EQ(json::to_string(json::to_value(chunk.usage)),
            R"({"completion_tokens":2,"prompt_tokens":3,"prompt_tokens_details":{"cached_tokens":null},"total_tokens":5})");
  EXPECT_EQ(json::to_pretty(chunk.choices[0].delta->tool_calls->front()),
            "{\n  \"index\": 1,\n  \"id\": null,\n  \"function\": {\n    \"name\": \"read\",\n"
            "    \"arguments\": \"{\"\n  }\n}");

  // Compact and pretty text must both read back to an equal chunk, so the nulls written for absent
  // values read back as absent.
  for (const std::string& text : {json::to_string(chunk), json::to_pretty(chunk)}) {
    auto back = OpenAiStreamChunk::from_json_str(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, chunk);
  }
  // The same holds when going through a Value instead of text.
  auto from_value = json::from_value<OpenAiStreamChunk>(json::to_value(chunk));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, chunk);
}

// Readers of stream chunks: like the reply, each case holds the full error text with its column.
TEST(OpenAiRecords, ChunkReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An error body such as {"error":{...}} is not a chunk: it fails for the missing `choices` at
  // its closing brace, column 25. In array form a tool call delta takes 3 elements (index, id,
  // function), so [0,"t"] fails.
  const Case cases[] = {
      {R"({"id":"x"})", "missing field `choices` at line 1 column 10"},
      {R"({"error":{"message":"x"}})", "missing field `choices` at line 1 column 25"},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"t"}]}}]})", "missing field `index` at line 1 column 46"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", "invalid value: integer `-1`, expected usize at line 1 column 47"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0.5}]}}]})", "invalid type: floating point `0.5`, expected usize at line 1 column 48"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"index":1}]}}]})", "duplicate field `index` at line 1 column 54"},
      {R"({"choices":[{"delta":"x"}]})", "invalid type: string \"x\", expected struct OpenAiDelta at line 1 column 24"},
      {R"({"choices":[{"delta":{"tool_calls":[[0,"t"]]}}]})", "invalid length 2, expected struct OpenAiToolCallDelta with 3 elements at line 1 column 43"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":[null]}]}}]})", "invalid length 1, expected struct OpenAiFunctionDelta with 2 elements at line 1 column 64"},
      {R"({"choices":[[null,null]]})", "invalid length 2, expected struct OpenAiStreamChoice with 3 elements at line 1 column 23"},
      {R"({"choices":[],"usage":{"prompt_tokens_details":[]}})", "invalid length 0, expected struct OpenAiPromptTokensDetails with 1 element at line 1 column 49"},
      {R"([null,null,null])", "invalid length 3, expected struct OpenAiStreamChunk with 5 elements at line 1 column 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<OpenAiStreamChunk>(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace ovrin::code
