// JSON forms of messages, content blocks, tool-result content and token usage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/records/message.hpp"

namespace ovrin::code {
namespace {

using json::Value;

// Reads the fixture OVRIN_TEST_DATA/records/<name> in binary mode, so its line endings are
// compared byte for byte with to_pretty. If the variable is not set, it records a failure and
// returns an empty string, so the test that compares fails instead of crashing.
std::string read_data(const std::string& name) {
  const char* dir = std::getenv("OVRIN_TEST_DATA");
  EXPECT_NE(dir, nullptr) << "OVRIN_TEST_DATA is not set";
  // Building a std::string from a null pointer is undefined, so the function returns before the
  // path is joined.
  if (dir == nullptr) return {};
  std::ifstream in(std::string(dir) + "/records/" + name, std::ios::binary);
  // If the file cannot be opened, the failure is noted, the copy below reads nothing and an empty
  // string comes back.
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads straight from text. It renders success as "ok: " plus the compact rewrite and failure as
// the error with its "at line L column C" position, so each case compares a single string.
template <class T>
std::string read_text(std::string_view text) {
  auto r = json::from_str<T>(text);
  return r ? "ok: " + json::to_string(*r) : r.error().to_string();
}

// Reads in two steps, text to Value and then Value to T. Errors from the second step carry no
// position. A failure in the first step is labelled so that a broken fixture is not taken for a
// decoding error.
template <class T>
std::string read_value(std::string_view text) {
  auto v = json::from_str<Value>(text);
  if (!v) return "bad test input: " + v.error().to_string();
  auto r = json::from_value<T>(*v);
  return r ? "ok: " + json::to_string(*r) : r.error().to_string();
}

// The outermost object of a session file, for the layout of nested messages.
struct StoredConversation {
  std::vector<Message> messages;
  TokenUsage total_usage;
  // The members are written in the listed order: messages first, then total_usage. The fixture
  // file depends on this order.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<StoredConversation>("StoredConversation",
                                      field("messages", &StoredConversation::messages),
                                      field("total_usage", &StoredConversation::total_usage));
  }
};

// The history covers each shape the tests need: quotes and a newline to escape, tool inputs that
// are an object or null, string and parts tool results, is_error left unset, reasoning that is
// empty or set on a message with no content, and raw attachment bytes that the builder
// base64-encodes. The writing test indexes h[0] to h[5] by position. h[6] is covered only by the
// fixture and the round trip.
std::vector<Message> sample_history() {
  return {
      Message::user("Fix \"main.rs\"\n"),
      Message{"assistant",
              {TextBlock{"Reading."},
               ToolUseBlock{"call_1", "read",
                            Value::object({{"path", "src/main.rs"}, {"content", "c"}})},
               ToolUseBlock{"call_2", "noop", nullptr}},
              std::nullopt},
      Message::tool_result("call_1", "fn main() {}", false),
      Message{"user",
              {ToolResultBlock{"call_2",
                               ToolResultContentField::Parts{
                                   TextBlock{"shot"}, ImageBlock{{"base64", "image/png", "iVBO"}}},
                               std::nullopt}},
              std::nullopt},
      Message{"assistant",
              {ThinkingBlock{"Think.", "sig=="}, RedactedThinkingBlock{"opaque"},
               TextBlock{"Done."}},
              ""},
      Message{"system", {}, "kept"},
      Message::user_with_attachments("look", std::vector<Attachment>{{"\xff\xd8", "image/jpeg"}}),
  };
}

// --- Writing ---

TEST(MessageJson, WrittenFormsOfEachShape) {
  // compact follows each record's declared member order, while value shows the same message after
  // passing through a Value.
  struct Case {
    Message message;
    std::string compact;
    std::string value;  // the JSON value printed: keys in byte order
  };
  const std::vector<Message> h = sample_history();
  // Two rules can be traced in these cases. An unset reasoning_content is left out (h[0]) but an
  // empty one is written (h[4]). An unset is_error is written as null (h[3]). The tool input in
  // h[1] was built with "path" before "content" yet is written "content" first even in compact
  // form, because the input is itself a Value.
  const Case cases[] = {
      {h[0], R"({"role":"user","content":[{"type":"text","text":"Fix \"main.rs\"\n"}]})",
       R"({"content":[{"text":"Fix \"main.rs\"\n","type":"text"}],"role":"user"})"},
      {h[1],
       R"({"role":"assistant","content":[{"type":"text","text":"Reading."},)"
       R"({"type":"tool_use","id":"call_1","name":"read","input":{"content":"c","path":"src/main.rs"}},)"
       R"({"type":"tool_use","id":"call_2","name":"noop","input":null}]})",
       R"({"content":[{"text":"Reading.","type":"text"},)"
       R"({"id":"call_1","input":{"content":"c","path":"src/main.rs"},"name":"read","type":"tool_use"},)"
       R"({"id":"call_2","input":null,"name":"noop","type":"tool_use"}],"role":"assistant"})"},
      {h[2],
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"fn main() {}","is_error":false}]})",
       R"({"content":[{"content":"fn main() {}","is_error":false,"tool_use_id":"call_1","type":"tool_result"}],"role":"user"})"},
      {h[3],
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_2","content":)"
       R"([{"type":"text","text":"shot"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}}],)"
       R"("is_error":null}]})",
       R"({"content":[{"content":[{"text":"shot","type":"text"},)"
       R"({"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"}],)"
       R"("is_error":null,"tool_use_id":"call_2","type":"tool_result"}],"role":"user"})"},
      {h[4],
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"Think.","signature":"sig=="},)"
       R"({"type":"redacted_thinking","data":"opaque"},{"type":"text","text":"Done."}],"reasoning_content":""})",
       R"({"content":[{"signature":"sig==","thinking":"Think.","type":"thinking"},)"
       R"({"data":"opaque","type":"redacted_thinking"},{"text":"Done.","type":"text"}],"reasoning_content":"","role":"assistant"})"},
      {h[5], R"({"role":"system","content":[],"reasoning_content":"kept"})",
       R"({"content":[],"reasoning_content":"kept","role":"system"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(c.message), c.compact);
    EXPECT_EQ(json::to_string(json::to_value(c.message)), c.value);
  }
  // An empty history is written as an empty array, not null.
  EXPECT_EQ(json::to_string(std::vector<Message>{}), "[]");
}

TEST(MessageJson, PrettyLayoutInsideTheSessionFile) {
  // The TokenUsage counts are prompt, completion, total, cache read and cache write, so cache
  // write is written as null.
  StoredConversation stored{sample_history(), TokenUsage{120, 30, 150, 7, std::nullopt}};
  EXPECT_EQ(json::to_pretty(stored), read_data("conversation_session_messages.json"));
  // Pretty output indents by two spaces, keeps an empty array as "[]" on one line, and leaves out
  // the unset reasoning key.
  EXPECT_EQ(json::to_pretty(Message{"user", {}, std::nullopt}),
            "{\n  \"role\": \"user\",\n  \"content\": []\n}");
}

TEST(MessageJson, EveryFormReadsBackUnchanged) {
  const std::vector<Message> h = sample_history();
  // The three forms differ only in whitespace and key order. Each one must read back equal to h,
  // so the reader depends on neither.
  const std::string forms[] = {json::to_string(h), json::to_pretty(h),
                               json::to_string(json::to_value(h))};
  for (const std::string& form : forms) {
    auto back = json::from_str<std::vector<Message>>(form);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, h);
  }
  // This decodes straight from the Value without printing it, which is a separate route from
  // from_str.
  auto from_value = json::from_value<std::vector<Message>>(json::to_value(h));
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(*from_value, h);
}

// --- Reading ---

TEST(MessageJson, ReadingRules) {
  struct Case {
    std::string text;
    std::string result;
  };
  // A Message reads either as an object or as an array [role, content, reasoning]. Only the
  // reasoning may be missing from the array. Positions point at the last character read: in
  // {"role":"user","role" the second "role" ends at column 21. A fourth array element is refused
  // at column 20, where it starts. In objects, unknown members are skipped, a null reasoning
  // counts as absent, and an empty role is accepted.
  const Case cases[] = {
      // Array forms: the reasoning may be left out, nothing else.
      {R"(["assistant", []])", R"(ok: {"role":"assistant","content":[]})"},
      {R"(["assistant", [], "r"])",
       R"(ok: {"role":"assistant","content":[],"reasoning_content":"r"})"},
      {R"([])", "invalid length 0, expected struct Message with 3 elements at line 1 column 2"},
      {R"(["user"])",
       "invalid length 1, expected struct Message with 3 elements at line 1 column 8"},
      {R"(["user", [], null, 4])", "trailing characters at line 1 column 20"},
      // Objects: missing, duplicate, null, unknown members.
      {R"({"role":"user"})", "missing field `content` at line 1 column 15"},
      {R"({"content":[]})", "missing field `role` at line 1 column 14"},
      {R"({})", "missing field `role` at line 1 column 2"},
      {R"({"role":"user","role":"user","content":[]})",
       "duplicate field `role` at line 1 column 21"},
      {R"({"role":"user","content":[],"reasoning_content":null,"reasoning_content":"x"})",
       "duplicate field `reasoning_content` at line 1 column 72"},
      {R"({"content":[],"role":"","extra":{"a":[1,2]},"reasoning_content":null})",
       R"(ok: {"role":"","content":[]})"},
      {R"({"role":"user","content":{}})",
       "invalid type: map, expected a sequence at line 1 column 25"},
      {R"({"role":7,"content":[]})",
       "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"("user")", "invalid type: string \"user\", expected struct Message at line 1 column 6"},
      {R"(null)", "invalid type: null, expected struct Message at line 1 column 4"},
      // The first failing block fails the whole message.
      {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"Text","text":"b"}]})",
       "unknown variant `Text`, expected one of `text`, `image`, `tool_use`, `tool_result`, "
       "`thinking`, `redacted_thinking` at line 1 column 67"},
  };
  // Each failure is streamed with its input text, so the failing case can be picked out of the
  // table.
  for (const auto& c : cases) EXPECT_EQ(read_text<Message>(c.text), c.result) << c.text;
}

TEST(MessageJson, AHistoryListFailsAsAWhole) {
  // The second element lacks "content". The whole list fails and no partial history comes back.
  const std::string history =
      "[\n  {\"role\": \"user\", \"content\": []},\n  {\"role\": \"assistant\"}\n]";
  auto r = json::from_str<std::vector<Message>>(history);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing field `content` at line 3 column 23");
  // The same failure reached through a Value has no position.
  EXPECT_EQ(read_value<std::vector<Message>>(history), "missing field `content`");
}

TEST(ContentBlockJson, ReadingRules) {
  struct Case {
    std::string text;
    std::string result;
  };
  // The "type" tag may come anywhere in the object. Members that belong to other variants are
  // dropped. The array form puts the tag first and then the variant's members in order, and the
  // reported length leaves the tag out: ["tool_result","call_1","done"] counts 2 of 3. is_error
  // may be missing from an object, where it is written back as null, but the array form must give
  // it, even as null. An extra array element is reported as "fewer elements" at its end, column
  // 18. An integer tag is refused here.
  const Case cases[] = {
      {R"({"text":"hi","type":"text"})", R"(ok: {"type":"text","text":"hi"})"},
      // Members of other variants, and unknown ones, are ignored and not written back.
      {R"({"type":"text","text":"hi","source":{},"cache_control":{"type":"ephemeral"}})",
       R"(ok: {"type":"text","text":"hi"})"},
      {R"({"type":"thinking","signature":"s","thinking":"t"})",
       R"(ok: {"type":"thinking","thinking":"t","signature":"s"})"},
      {R"(["redacted_thinking","d"])", R"(ok: {"type":"redacted_thinking","data":"d"})"},
      {R"({"type":"thinking","thinking":"t"})", "missing field `signature` at line 1 column 34"},
      {R"({"type":"tool_use","id":"1","name":"n"})", "missing field `input` at line 1 column 39"},
      {R"({"type":"tool_use","input":null})", "missing field `id` at line 1 column 32"},
      {R"({"type":"tool_use","id":"1","name":"n","input":null})",
       R"(ok: {"type":"tool_use","id":"1","name":"n","input":null})"},
      {R"({"type":"tool_result","tool_use_id":"c","content":"x"})",
       R"(ok: {"type":"tool_result","tool_use_id":"c","content":"x","is_error":null})"},
      {R"({"type":"tool_result","tool_use_id":"c","content":"x","is_error":"no"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 70"},
      {R"({"type":"image","source":{"type":"url","media_type":"m"}})",
       "missing field `data` at line 1 column 57"},
      {R"({"type":"image","source":["url","text/plain","abc"]})",
       R"(ok: {"type":"image","source":{"type":"url","media_type":"text/plain","data":"abc"}})"},
      {R"({"type":"image","source":["url","text/plain"]})",
       "invalid length 2, expected struct ImageSource with 3 elements at line 1 column 46"},
      {R"({"type":"image","source":"x"})",
       "invalid type: string \"x\", expected struct ImageSource at line 1 column 29"},
      {R"({"type":"Text","text":"hi"})",
       "unknown variant `Text`, expected one of `text`, `image`, `tool_use`, `tool_result`, "
       "`thinking`, `redacted_thinking` at line 1 column 14"},
      {R"({"text":"hi"})", "missing field `type` at line 1 column 13"},
      {R"({"type":"text","type":"text","text":"hi"})",
       "duplicate field `type` at line 1 column 21"},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text` at line 1 column 37"},
      {R"({"type":0,"text":"hi"})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(["tool_result", "call_1", "done"])",
       "invalid length 2, expected struct variant ContentBlock::ToolResult with 3 elements at "
       "line 1 column 33"},
      {R"(["tool_result", "call_1", "done", null])",
       R"(ok: {"type":"tool_result","tool_use_id":"call_1","content":"done","is_error":null})"},
      {R"(["tool_use", "1", "n"])",
       "invalid length 2, expected struct variant ContentBlock::ToolUse with 3 elements at line "
       "1 column 22"},
      {R"(["text"])",
       "invalid length 0, expected struct variant ContentBlock::Text with 1 element at line 1 "
       "column 8"},
      {R"(["image"])",
       "invalid length 0, expected struct variant ContentBlock::Image with 1 element at line 1 "
       "column 9"},
      {R"(["thinking", "t"])",
       "invalid length 1, expected struct variant ContentBlock::Thinking with 2 elements at "
       "line 1 column 17"},
      {R"(["text", "a", "b"])",
       "invalid length 2, expected fewer elements in array at line 1 column 18"},
      {R"(5)",
       "invalid type: integer `5`, expected internally tagged enum ContentBlock at line 1 "
       "column 1"},
  };
  // Each case goes through read_text, so its errors carry a position.
  for (const auto& c : cases) EXPECT_EQ(read_text<ContentBlock>(c.text), c.result) << c.text;
}

TEST(ContentBlockJson, ReadFromAValueHasNoPosition) {
  struct Case {
    std::string text;
    std::string result;
  };
  // These are the same rules as the text reader, through a Value. Only the trailing position is
  // gone.
  const Case cases[] = {
      {R"({"text":"hi","type":"text"})", R"(ok: {"type":"text","text":"hi"})"},
      {R"({"type":"tool_use","id":"1","name":"n"})", "missing field `input`"},
      {R"({"type":"nope"})",
       "unknown variant `nope`, expected one of `text`, `image`, `tool_use`, `tool_result`, "
       "`thinking`, `redacted_thinking`"},
      {R"(["tool_result","c","x"])",
       "invalid length 2, expected struct variant ContentBlock::ToolResult with 3 elements"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum ContentBlock"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<ContentBlock>(c.text), c.result) << c.text;
}

// --- Tool-result content ---

TEST(ToolResultContentJson, AlternativesKeepTheirKind) {
  struct Case {
    ToolResultContentField field;
    std::string compact;
    std::string pretty;
  };
  // An empty string and an empty parts list are both valid and distinct. The index check shows
  // that each reads back as the alternative it was written from, even when the two hold nothing.
  const Case cases[] = {
      {ToolResultContentField(std::string()), R"("")", R"("")"},
      {ToolResultContentField::Parts{}, "[]", "[]"},
      {ToolResultContentField::Parts{TextBlock{"a"}}, R"([{"type":"text","text":"a"}])",
       "[\n  {\n    \"type\": \"text\",\n    \"text\": \"a\"\n  }\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(c.field), c.compact);
    EXPECT_EQ(json::to_pretty(c.field), c.pretty);
    for (const std::string& form : {c.compact, c.pretty}) {
      auto back = json::from_str<ToolResultContentField>(form);
      ASSERT_TRUE(back) << form;
      EXPECT_EQ(back->index(), c.field.index()) << form;
      EXPECT_EQ(*back, c.field);
    }
  }
  // Going through a Value sorts the keys inside the image source too, as well as in the block.
  const ToolResultContentField image =
      ToolResultContentField::Parts{ImageBlock{{"base64", "image/png", "AA=="}}};
  EXPECT_EQ(json::to_string(json::to_value(image)),
            R"([{"source":{"data":"AA==","media_type":"image/png","type":"base64"},"type":"image"}])");
}

TEST(ToolResultContentJson, ReadingAsTheContentOfAToolResult) {
  const std::string no_match =
      "data did not match any variant of untagged enum ToolResultContentField";
  struct Case {
    std::string content;  // the "content" member's value
    std::string result;   // the parts read, written back; or the error without position
  };
  // The content tries a string first, then a list whose parts are only text or image blocks. Any
  // failure, nested or not, gives the one no_match message with no reason. Inside these parts an
  // integer tag selects by position: 0 reads as text and 1 as an image, while 2 matches nothing. A
  // three-element array can also give an image source.
  const Case cases[] = {
      {R"("x")", R"(ok: "x")"},
      {R"([])", R"(ok: [])"},
      {R"([{"text":"a","type":"text","extra":1}])", R"(ok: [{"type":"text","text":"a"}])"},
      {R"([{"type":1,"source":{"type":"base64","media_type":"image/png","data":"AA"}}])",
       R"(ok: [{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}])"},
      {R"([{"type":0,"text":"t"},["text","u"],[1,["b","m","d"]]])",
       R"(ok: [{"type":"text","text":"t"},{"type":"text","text":"u"},)"
       R"({"type":"image","source":{"type":"b","media_type":"m","data":"d"}}])"},
      {"null", no_match},
      {"5", no_match},
      {"true", no_match},
      {R"({"type":"text","text":"a"})", no_match},
      {R"([{"type":"text","text":"a"},"plain"])", no_match},
      {R"([{"type":"image","text":"a"}])", no_match},
      {R"([{"type":"tool_use","id":"1"}])", no_match},
      {R"([{"type":2,"text":"a"}])", no_match},
      {R"([{"text":"a"}])", no_match},
      {R"([["text"]])", no_match},
      {R"([["text","a","b"]])", no_match},
      {R"([{"type":"image","source":{"type":"base64","media_type":"m"}}])", no_match},
  };
  for (const auto& c : cases) {
    const std::string block = R"({"type":"tool_result","tool_use_id":"c","content":)" +
                              c.content + "}";
    auto from_text = json::from_str<ContentBlock>(block);
    // The text and Value routes must agree. The comparison uses error().message, which has no
    // position.
    auto from_value = json::from_value<ContentBlock>(*json::from_str<Value>(block));
    for (const auto* r : {&from_text, &from_value}) {
      std::string got;
      if (*r) {
        // The outer tag is tool_result, so a successful read always holds a ToolResultBlock.
        got = "ok: " + json::to_string(std::get<ToolResultBlock>(**r).content);
      } else {
        got = r->error().message;
      }
      EXPECT_EQ(got, c.result) << c.content;
    }
  }
  // Keys given twice exist only in text (a Value keeps one member per key).
  for (const char* content : {R"([{"type":"text","type":"text","text":"a"}])",
                              R"([{"type":"text","text":"a","text":"b"}])"}) {
    const std::string block =
        std::string(R"({"type":"tool_result","tool_use_id":"c","content":)") + content + "}";
    // A duplicate key inside a part turns into the untagged no_match, not a duplicate field error.
    auto r = json::from_str<ContentBlock>(block);
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().message, no_match);
  }
  // From text, the error stands at the end of the held content member.
  EXPECT_EQ(json::from_str<ContentBlock>(R"({"type":"tool_result","tool_use_id":"c","content":5})")
                .error()
                .to_string(),
            no_match + " at line 1 column 52");
}

// --- Token usage ---

TEST(TokenUsageJson, WrittenWithAllFiveMembers) {
  const TokenUsage none{10, 5, 15, std::nullopt, std::nullopt};
  // All five members are always written. An unset cache count is written as null, unlike the
  // reasoning of a Message.
  EXPECT_EQ(json::to_string(none),
            R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
            R"("cache_read_tokens":null,"cache_write_tokens":null})");
  EXPECT_EQ(json::to_string(json::to_value(none)),
            R"({"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":5,)"
            R"("prompt_tokens":10,"total_tokens":15})");
  EXPECT_EQ(json::to_pretty(none),
            "{\n  \"prompt_tokens\": 10,\n  \"completion_tokens\": 5,\n  \"total_tokens\": 15,\n"
            "  \"cache_read_tokens\": null,\n  \"cache_write_tokens\": null\n}");
  const TokenUsage max{UINT64_MAX, 0, 1, 0, UINT64_MAX};
  // The maximum is written as a full integer, with no loss to floating point.
  EXPECT_EQ(json::to_string(max),
            R"({"prompt_tokens":18446744073709551615,"completion_tokens":0,"total_tokens":1,)"
            R"("cache_read_tokens":0,"cache_write_tokens":18446744073709551615})");
  for (const TokenUsage& u : {none, max}) {
    // Both readings are dereferenced without a check, so a failure here would stop the test at
    // once.
    EXPECT_EQ(*json::from_str<TokenUsage>(json::to_pretty(u)), u);
    EXPECT_EQ(*json::from_value<TokenUsage>(json::to_value(u)), u);
  }
}

TEST(TokenUsageJson, ReadingRules) {
  struct Case {
    std::string text;
    std::string result;
  };
  // The three counts are required. The cache counts may be missing or null, and unknown members
  // are skipped. A value error is reported at the member before any missing field is noticed: -1
  // ends at column 19. Any number with a fraction or an exponent is refused as floating point,
  // even 1e2. 2^64 does not fit and is read as floating point. A duplicate is found even when the
  // first value is null. The array form needs all five elements.
  const Case cases[] = {
      // The total is kept as read, not recomputed.
      {R"({"total_tokens":1,"completion_tokens":2,"prompt_tokens":3,"other":[]})",
       R"(ok: {"prompt_tokens":3,"completion_tokens":2,"total_tokens":1,)"
       R"("cache_read_tokens":null,"cache_write_tokens":null})"},
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":null,"cache_write_tokens":4})",
       R"(ok: {"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
       R"("cache_read_tokens":null,"cache_write_tokens":4})"},
      {R"({"prompt_tokens":1,"completion_tokens":2})",
       "missing field `total_tokens` at line 1 column 41"},
      {R"({"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3})",
       "invalid value: integer `-1`, expected usize at line 1 column 19"},
      {R"({"prompt_tokens":1.5})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 20"},
      {R"({"prompt_tokens":1e2})",
       "invalid type: floating point `100.0`, expected usize at line 1 column 20"},
      {R"({"prompt_tokens":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column "
       "37"},
      {R"({"prompt_tokens":"1"})",
       "invalid type: string \"1\", expected usize at line 1 column 20"},
      {R"({"prompt_tokens":true})",
       "invalid type: boolean `true`, expected usize at line 1 column 21"},
      {R"({"cache_read_tokens":-2})",
       "invalid value: integer `-2`, expected usize at line 1 column 23"},
      {R"({"cache_read_tokens":null,"cache_read_tokens":1})",
       "duplicate field `cache_read_tokens` at line 1 column 45"},
      {R"([1,2,3,null,5])",
       R"(ok: {"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
       R"("cache_read_tokens":null,"cache_write_tokens":5})"},
      {R"([1,2,3])",
       "invalid length 3, expected struct TokenUsage with 5 elements at line 1 column 7"},
      {R"([1,2,3,4])",
       "invalid length 4, expected struct TokenUsage with 5 elements at line 1 column 9"},
      {R"("5")", "invalid type: string \"5\", expected struct TokenUsage at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<TokenUsage>(c.text), c.result) << c.text;
  // Through a Value, the same value error is reported without a position.
  EXPECT_EQ(read_value<TokenUsage>(R"({"prompt_tokens":-1})"),
            "invalid value: integer `-1`, expected usize");
}

}  // namespace
}  // namespace ovrin::code
