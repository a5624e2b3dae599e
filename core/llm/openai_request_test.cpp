/*
 * Tests the chat-completions request writer by comparing compact JSON text, which json::to_string
 * writes with object keys in ascending order, so every expected string below spells its keys
 * sorted. Message conversion is checked case by case through openai_convert_messages, whole bodies
 * through build_openai_request_body, and the kept tool entry texts through repeated calls of
 * write_openai_request_body. Conversations are read from wire JSON by the wire_testing helpers,
 * and one golden body is checked against a stored file in both pretty and compact layout.
 */
#include "core/llm/openai_request.hpp"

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
using wire_testing::read_error;

// Gathers the entries of every message into one array and writes it compactly, so one expected
// string covers both the tool messages split off a message and the chat entry that follows them.
std::string entries_text(std::string_view messages) {
  auto list = conversation(messages);
  json::Value out = json::Value::array();
  for (json::Value& v : openai_convert_messages(list)) out.push_back(std::move(v));
  return json::to_string(out);
}

// --- Request body ---

TEST(OpenAiRequest, GoldenConversationBody) {
  auto messages = conversation(golden("wire_conversation.json"));
  // Aggregate order is model, temperature, max_tokens, stream; tool_choice stays unset, so no
  // "tool_choice" member is written even though the sample tools are sent.
  OpenAiRequestSettings settings{"gpt-test", 0.7f, 4096, true};
  json::Value body = build_openai_request_body(messages, "You are a coding agent.\nBe brief.",
                                               wire_testing::sample_tools(), settings);
  // The pretty form must match the golden file byte for byte, and the next check ties the compact
  // wire text to the same value, so the two layouts cannot drift apart.
  EXPECT_EQ(json::to_pretty(body), golden("wire_openai_request.json"));
  // The wire text is the compact form of the same value.
  EXPECT_EQ(json::to_string(body), json::to_string(parse(golden("wire_openai_request.json"))));
}

// Each case is a conversation in wire form and the compact text of all the entries it must become.
TEST(OpenAiRequest, MessageEntries) {
  struct Case {
    const char* name;
    const char* messages;
    const char* entries;
  };
  // Among the cases: a lone text becomes a plain string but a lone image stays an array of one
  // part; tool results leave the message as "tool" entries ahead of the rest, whatever the role;
  // only assistant entries carry reasoning_content, "" when unset; and an assistant's texts around
  // tool calls are joined with no separator, so "A" and "B" give "AB".
  const Case cases[] = {
      {"one text is a plain string", R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])",
       R"([{"content":"hi","role":"user"}])"},
      {"two texts are parts in order",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])",
       R"([{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"}])"},
      {"no block is an empty array", R"([{"role":"user","content":[]}])",
       R"([{"content":[],"role":"user"}])"},
      {"a lone image keeps its part, whatever the source type says",
       R"([{"role":"user","content":[{"type":"image","source":{"type":"url","media_type":"image/gif","data":"R0lG"}}]}])",
       R"([{"content":[{"image_url":{"url":"data:image/gif;base64,R0lG"},"type":"image_url"}],"role":"user"}])"},
      {"image then text",
       R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},{"type":"text","text":"see"}]}])",
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,AA=="},"type":"image_url"},{"text":"see","type":"text"}],"role":"user"}])"},
      {"a lone tool result with parts: texts joined, images and the flag dropped",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","is_error":true,"content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},{"type":"text","text":"b"}]}]}])",
       R"([{"content":"a\nb","role":"tool","tool_call_id":"c1"}])"},
      {"tool result parts without text give an empty string",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","is_error":null,"content":[]}]}])",
       R"([{"content":"","role":"tool","tool_call_id":"c1"}])"},
      {"whatever the role, a tool result is a tool message",
       R"([{"role":"assistant","content":[{"type":"tool_result","tool_use_id":"c1","is_error":false,"content":"x"}]}])",
       R"([{"content":"x","role":"tool","tool_call_id":"c1"}])"},
      {"several tool results become one tool message each, in order",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","is_error":false,"content":"one"},{"type":"tool_result","tool_use_id":"c2","is_error":false,"content":"two"}]}])",
       R"([{"content":"one","role":"tool","tool_call_id":"c1"},{"content":"two","role":"tool","tool_call_id":"c2"}])"},
      {"the other blocks follow the tool messages as one entry",
       R"([{"role":"user","content":[{"type":"text","text":"note"},{"type":"tool_result","tool_use_id":"c1","is_error":false,"content":"one"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},{"type":"tool_result","tool_use_id":"c2","is_error":true,"content":"two"}]}])",
       R"([{"content":"one","role":"tool","tool_call_id":"c1"},{"content":"two","role":"tool","tool_call_id":"c2"},{"content":[{"text":"note","type":"text"},{"image_url":{"url":"data:image/png;base64,AA=="},"type":"image_url"}],"role":"user"}])"},
      {"assistant text and a tool call: arguments are compact text with sorted keys",
       R"([{"role":"assistant","content":[{"type":"text","text":"Reading."},{"type":"tool_use","id":"t1","name":"read","input":{"path":"a.txt","limit":5}}]}])",
       R"([{"content":"Reading.","reasoning_content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"limit\":5,\"path\":\"a.txt\"}","name":"read"},"id":"t1","type":"function"}]}])"},
      {"tool call inputs of other kinds are JSON text as well",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":5},{"type":"tool_use","id":"t2","name":"g","input":null},{"type":"tool_use","id":"t3","name":"h","input":{}}]}])",
       R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[{"function":{"arguments":"5","name":"f"},"id":"t1","type":"function"},{"function":{"arguments":"null","name":"g"},"id":"t2","type":"function"},{"function":{"arguments":"{}","name":"h"},"id":"t3","type":"function"}]}])"},
      {"assistant texts around a tool call are joined without separator",
       R"([{"role":"assistant","content":[{"type":"text","text":"A"},{"type":"tool_use","id":"t1","name":"f","input":{}},{"type":"text","text":"B"}],"reasoning_content":"why"}])",
       R"([{"content":"AB","reasoning_content":"why","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"t1","type":"function"}]}])"},
      {"assistant without tool calls still carries reasoning_content",
       R"([{"role":"assistant","content":[{"type":"text","text":"done"}],"reasoning_content":"thought"},{"role":"assistant","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]}])",
       R"([{"content":"done","reasoning_content":"thought","role":"assistant"},{"content":[{"text":"x","type":"text"},{"text":"y","type":"text"}],"reasoning_content":"","role":"assistant"}])"},
      {"other roles never carry reasoning_content",
       R"([{"role":"user","content":[{"type":"text","text":"q"}],"reasoning_content":"r"},{"role":"system","content":[{"type":"text","text":"s"}]},{"role":"","content":[]}])",
       R"([{"content":"q","role":"user"},{"content":"s","role":"system"},{"content":[],"role":""}])"},
      {"thinking blocks are left out",
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"sig"},{"type":"redacted_thinking","data":"xx"},{"type":"text","text":"ok"}]}])",
       R"([{"content":"ok","reasoning_content":"","role":"assistant"}])"},
      {"a lone tool use outside an assistant message gives an empty string",
       R"([{"role":"user","content":[{"type":"tool_use","id":"t1","name":"f","input":{}}]}])",
       R"([{"content":"","role":"user"}])"},
      {"a tool use among other blocks of a user message is a function part",
       R"([{"role":"user","content":[{"type":"text","text":"t"},{"type":"tool_use","id":"t1","name":"f","input":[1]}]}])",
       R"([{"content":[{"text":"t","type":"text"},{"function":{"arguments":"[1]","name":"f"},"id":"t1","type":"function"}],"role":"user"}])"},
  };
  // All cases share one assertion, so the case name is streamed into the failure message to tell
  // them apart.
  for (const Case& c : cases) EXPECT_EQ(entries_text(c.messages), c.entries) << c.name;
}

// Each case sends the one-message conversation "hi" with its own system prompt, tools and
// settings, and names the whole body text expected.
TEST(OpenAiRequest, BodyMembers) {
  auto hi = conversation(R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
  auto tools = wire_testing::sample_tools();
  struct Case {
    const char* name;
    std::optional<std::string_view> system;
    bool with_tools;
    OpenAiRequestSettings settings;
    const char* body;
  };
  // A NaN temperature must be written as null, as the case using this value expects.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A 0.7f temperature is widened to double before writing, so it shows as 0.699999988079071,
  // while 0.5f is exact in both widths and shows as 0.5. tool_choice is only written inside the
  // tools branch, so the last case sends none.
  const Case cases[] = {
      {"streamed, no tools, no settings", "S", false, {"m", {}, {}, true},
       R"({"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
      {"not streamed, no system prompt", {}, false, {"m", {}, {}, false},
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})"},
      {"an empty system prompt is still sent", "", false, {"m", {}, {}, false},
       R"({"messages":[{"content":"","role":"system"},{"content":"hi","role":"user"}],"model":"m"})"},
      {"temperature widened, maximum as integer", {}, false, {"m", 0.7f, 1000, false},
       R"({"max_tokens":1000,"messages":[{"content":"hi","role":"user"}],"model":"m","temperature":0.699999988079071})"},
      {"a temperature that is not a number is null", {}, false, {"m", nan, {}, false},
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","temperature":null})"},
      {"tools in the order given", {}, true, {"m", 0.5f, {}, false},
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","temperature":0.5,"tools":[{"function":{"description":"Read a file of the workspace.","name":"read","parameters":{"properties":{"limit":{"type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"},{"function":{"description":"Run a shell command.","name":"bash","parameters":{"properties":{"command":{"type":"string"}},"required":["command"],"type":"object"}},"type":"function"}]})"},      {"tool choice none beside the tools", {}, true, {"m", {}, {}, true, ToolChoice::None},
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true},"tool_choice":"none","tools":[{"function":{"description":"Read a file of the workspace.","name":"read","parameters":{"properties":{"limit":{"type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"},{"function":{"description":"Run a shell command.","name":"bash","parameters":{"properties":{"command":{"type":"string"}},"required":["command"],"type":"object"}},"type":"function"}]})"},
      {"a tool choice without tools is not sent", {}, false, {"m", {}, {}, false, ToolChoice::None},
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})"},
  };
  for (const Case& c : cases) {
    // An empty span means no tools, which leaves out both "tools" and "tool_choice".
    std::span<const ToolDefinition> t;
    if (c.with_tools) t = tools;
    EXPECT_EQ(json::to_string(build_openai_request_body(hi, c.system, t, c.settings)), c.body)
        << c.name;
  }
}

// The first write keeps each tool's entry text inside its ToolDefinition under
// WireFormat::OpenAiChat; a second write with the same definitions must give the same body from
// that kept text.
TEST(OpenAiRequest, ToolEntryTextsAreKeptButNotCopied) {
  auto hi = conversation(R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
  OpenAiRequestSettings settings{"m", {}, {}, false};
  std::vector<ToolDefinition> tools{{"t", "old", json::Value::object()}};
  const std::string first = write_openai_request_body(hi, {}, tools, settings);
  EXPECT_EQ(write_openai_request_body(hi, {}, tools, settings), first);  // from the kept text
  // A copy with a changed description must write the new description, which passes only if the
  // copy does not reuse the entry text kept in the original.
  std::vector<ToolDefinition> changed = tools;
  changed[0].description = "new";
  const std::string second = write_openai_request_body(hi, {}, changed, settings);
  EXPECT_NE(second.find(R"("description":"new")"), std::string::npos) << second;
}

// openai_convert_messages skips a message whose entries do not read back as an array, so an equal
// count shows none was dropped: the empty message, the thinking-only assistant message (no blocks
// left and no tool results, so one chat entry is still written) and the image with empty data each
// give one entry.
TEST(OpenAiRequest, OneEntryPerMessageWithoutToolResults) {
  auto messages = conversation(R"([
    {"role":"user","content":[]},
    {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]},
    {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":""}}]}
  ])");
  EXPECT_EQ(openai_convert_messages(messages).size(), messages.size());
}

}  // namespace
}  // namespace ovrin::code
