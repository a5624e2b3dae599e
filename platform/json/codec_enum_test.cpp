/*
 * Tests how the JSON codec writes and reads described enumerations, in four forms. A plain choice
 * is written as its name. An internally tagged variant carries a tag member inside its record's
 * object. An untagged variant is read by trying each alternative in turn. An externally tagged
 * variant is either a bare name or a one-key object around its content. Most groups pair write
 * checks with case tables read twice: through from_str, whose errors end with a line and column,
 * and through from_value on a parsed tree, whose errors have no position. The block types nest
 * ContentBlock, ToolResultBlock, the untagged ToolResultContentField and the internally tagged
 * ToolResultContent, so a single read can pass through all three variant forms.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/codec.hpp"

namespace ovrin::json {
namespace {

// --- Plain choices ---

enum class One { A };
// One, Two, Three and NoVariants cover each form of the unknown-variant message: a single name,
// two names joined by "or", a list of three or more, and no names at all.
enum class Two { A, B };
enum class Three { A, B, C };
enum class NoVariants {};
// Each overload is selected by the enum type alone, and its names follow enumerator order, so
// One::A is "a" and Two::B is "b".
constexpr auto json_enum(One) { return choice<One>("a"); }
constexpr auto json_enum(Two) { return choice<Two>("a", "b"); }
// A name need not match its enumerator: Three::C is written and read as "Three". Matching is
// exact, so "three" is rejected below.
constexpr auto json_enum(Three) { return choice<Three>("a", "b", "Three"); }
// An empty choice list still compiles; every read of it then fails with the no-variants message.
constexpr auto json_enum(NoVariants) { return choice<NoVariants>(); }

TEST(PlainChoice, WrittenAsItsName) {
  EXPECT_EQ(to_string(Three::C), R"("Three")");
  // A vector is written as an array of names in element order.
  EXPECT_EQ(to_string(std::vector<Two>{Two::B, Two::A}), R"(["b","a"])");
  EXPECT_EQ(to_value(Two::B), Value("b"));
}

// Text reading takes either a bare name or an object whose single member is the name with a null
// value; whitespace around the tokens is allowed.
TEST(PlainChoice, ReadFromTheNameOrAOneMemberObject) {
  EXPECT_EQ(*from_str<Three>(R"("Three")"), Three::C);
  EXPECT_EQ(*from_str<Three>(R"( { "b" : null } )"), Three::B);
  EXPECT_EQ(*from_value<Three>(*parse(R"({"a":null})")), Three::A);
  struct Case {
    std::string text;
    std::string error;
  };
  // Besides a string, only the one-member object form is accepted. Null and numbers fail before
  // any name is read, a non-string key is not a variant identifier, a non-null value is not a
  // unit, and a second member is rejected. Empty input reports column 0.
  const Case cases[] = {
      {R"("three")",
       "unknown variant `three`, expected one of `a`, `b`, `Three` at line 1 column 7"},
      {"null", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "expected value at line 1 column 2"},
      {R"({5:null})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"b":5})", "invalid type: integer `5`, expected unit at line 1 column 6"},
      {R"({"b":null,"a":null})", "expected value at line 1 column 9"},
      {R"({"b" null})", "expected `:` at line 1 column 6"},
      {R"({"b":null)", "EOF while parsing an object at line 1 column 9"},
  };
  // ASSERT_FALSE ends the case before error() is called on a success; streaming the case text
  // makes a failure name its input.
  for (const auto& c : cases) {
    auto r = from_str<Three>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

// These compare message, which lacks the " at line … column …" suffix that to_string adds.
TEST(PlainChoice, UnknownVariantListsTheNames) {
  EXPECT_EQ(from_str<One>(R"("x")").error().message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(from_str<Two>(R"("x")").error().message, "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(from_str<Three>(R"("x")").error().message,
            "unknown variant `x`, expected one of `a`, `b`, `Three`");
  EXPECT_EQ(from_str<NoVariants>(R"("x")").error().message,
            "unknown variant `x`, there are no variants");
}

// The tree reader checks the shape first: only a string or a map is accepted, the map must have
// exactly one key, that key must name a variant, and its value must be null. Both an empty map and
// a two-key map give the single-key error.
TEST(PlainChoice, FromValueErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"a":null,"b":null})", "invalid value: map, expected map with a single key"},
      {R"({"x":null})", "unknown variant `x`, expected `a` or `b`"},
      {R"({"a":1})", "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& c : cases) {
    // parse is dereferenced without a check, so each text here must be valid JSON.
    auto r = from_value<Two>(*parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

// --- Conversation blocks: internally tagged, with an untagged member ---

struct ImageSource {
  std::string type, media_type, data;
  static constexpr auto json_record() {
    return record<ImageSource>("ImageSource", field("type", &ImageSource::type),
                               field("media_type", &ImageSource::media_type),
                               field("data", &ImageSource::data));
  }
};
// Record names such as "Text" appear in error messages when a record is a variant, as in
// ContentBlock::ToolResult below; the tag written in the JSON comes from alt<>() instead.
struct TextBlock {
  std::string text;
  static constexpr auto json_record() {
    return record<TextBlock>("Text", field("text", &TextBlock::text));
  }
};
struct ImageBlock {
  ImageSource source;
  static constexpr auto json_record() {
    return record<ImageBlock>("Image", field("source", &ImageBlock::source));
  }
};
struct ToolUseBlock {
  std::string id, name;
  // Value holds any JSON, so a null input reads back as null, but the member is still required and
  // a missing input fails.
  Value input;
  static constexpr auto json_record() {
    return record<ToolUseBlock>("ToolUse", field("id", &ToolUseBlock::id),
                                field("name", &ToolUseBlock::name),
                                field("input", &ToolUseBlock::input));
  }
};
// Inheriting the variant's constructors lets a TextBlock or ImageBlock convert directly. The alt<>
// list must follow the variant's alternatives in order, which the codec checks at compile time.
struct ToolResultContent : std::variant<TextBlock, ImageBlock> {
  using variant::variant;
  static constexpr auto json_enum() {
    return internally_tagged<ToolResultContent>("ToolResultContent", "type", alt<TextBlock>("text"),
                                                alt<ImageBlock>("image"));
  }
};
// Untagged: a read tries the string first and the array of parts second, and keeps the first that
// succeeds.
struct ToolResultContentField : std::variant<std::string, std::vector<ToolResultContent>> {
  using variant::variant;
  static constexpr auto json_enum() {
    return untagged<ToolResultContentField>("ToolResultContentField", alt<std::string>(),
                                            alt<std::vector<ToolResultContent>>());
  }
};
struct ToolResultBlock {
  std::string tool_use_id;
  ToolResultContentField content;
  // This optional may be left out of an object and reads as empty. It is still written, as null
  // when empty, and the array form must supply it because it has no default.
  std::optional<bool> is_error;
  static constexpr auto json_record() {
    return record<ToolResultBlock>(
        "ToolResult", field("tool_use_id", &ToolResultBlock::tool_use_id),
        field("content", &ToolResultBlock::content), field("is_error", &ToolResultBlock::is_error));
  }
};
// The outermost block type: its "type" tag picks one of four records.
struct ContentBlock : std::variant<TextBlock, ImageBlock, ToolUseBlock, ToolResultBlock> {
  using variant::variant;
  static constexpr auto json_enum() {
    return internally_tagged<ContentBlock>("ContentBlock", "type", alt<TextBlock>("text"),
                                           alt<ImageBlock>("image"), alt<ToolUseBlock>("tool_use"),
                                           alt<ToolResultBlock>("tool_result"));
  }
};

// Folds success and failure into one string so a single table can list both: a success re-writes
// the block after "ok: ", a failure gives the error with its position.
std::string block_error(std::string_view text) {
  auto r = from_str<ContentBlock>(text);
  return r ? "ok: " + to_string(*r) : r.error().to_string();
}

TEST(InternallyTagged, TagFirstWhenWritten) {
  EXPECT_EQ(to_string(ContentBlock(TextBlock{"hi"})), R"({"type":"text","text":"hi"})");
  // The input object is written with its keys sorted, content before path, whatever order it was
  // built in.
  ContentBlock use = ToolUseBlock{"c1", "read", Value::object({{"path", "p"}, {"content", "c"}})};
  EXPECT_EQ(to_string(use),
            R"({"type":"tool_use","id":"c1","name":"read","input":{"content":"c","path":"p"}})");
  // Going through to_value gives up the tag-first order: the resulting object writes every key
  // sorted, so type comes last.
  EXPECT_EQ(to_string(to_value(use)),
            R"({"id":"c1","input":{"content":"c","path":"p"},"name":"read","type":"tool_use"})");
  // Pretty output indents two spaces per level and puts a space after each colon. The source's own
  // "type" is an ordinary field of ImageSource, not a tag.
  EXPECT_EQ(to_pretty(ContentBlock(ImageBlock{{"base64", "image/png", "AA"}})),
            "{\n  \"type\": \"image\",\n  \"source\": {\n    \"type\": \"base64\",\n"
            "    \"media_type\": \"image/png\",\n    \"data\": \"AA\"\n  }\n}");
}

TEST(InternallyTagged, ReadRules) {
  struct Case {
    std::string text;
    std::string result;
  };
  // The tag may follow other members. Unknown members are skipped, even one named like another
  // variant's field. Tags are case-sensitive. A repeated key fails, and null is a valid Value
  // input. The array form puts the tag first and the fields after it by position. An optional
  // without a default must still be given, so ToolResult needs three elements after its tag.
  const Case cases[] = {
      {R"({"text":"hi","type":"text"})", R"(ok: {"type":"text","text":"hi"})"},
      {R"({"type":"text","text":"hi","cache_control":{"a":[1]},"source":5})",
       R"(ok: {"type":"text","text":"hi"})"},
      {R"({"type":"Text","text":"hi"})",
       "unknown variant `Text`, expected one of `text`, `image`, `tool_use`, `tool_result` at "
       "line 1 column 14"},
      {R"({"text":"hi"})", "missing field `type` at line 1 column 13"},
      {R"({"type":"text","type":"text","text":"hi"})",
       "duplicate field `type` at line 1 column 21"},
      {R"({"type":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text` at line 1 column 37"},
      {R"({"type":"tool_use","id":"1","name":"n"})", "missing field `input` at line 1 column 39"},
      {R"({"type":"tool_use","id":"1","name":"n","input":null})",
       R"(ok: {"type":"tool_use","id":"1","name":"n","input":null})"},
      // Read from the held members: the error stands at the end of the block.
      {R"({"type":"image","source":{"type":"url","media_type":"m"}})",
       "missing field `data` at line 1 column 57"},
      {R"("text")",
       "invalid type: string \"text\", expected internally tagged enum ContentBlock at line 1 "
       "column 6"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(["text", "hi"])", R"(ok: {"type":"text","text":"hi"})"},
      {R"(["tool_result", "call_1", "done"])",
       "invalid length 2, expected struct variant ContentBlock::ToolResult with 3 elements at "
       "line 1 column 33"},
      {R"(["tool_result", "call_1", "done", null])",
       R"(ok: {"type":"tool_result","tool_use_id":"call_1","content":"done","is_error":null})"},
      {R"(["text", "hi", 5])",
       "invalid length 2, expected fewer elements in array at line 1 column 17"},
      {R"([5, "hi"])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"type":"text","text":"a")", "EOF while parsing an object at line 1 column 25"},
      {R"({"type":"text","text":5})",
       "invalid type: integer `5`, expected a string at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(block_error(c.text), c.result) << c.text;
}

// The tree path reports the same failures without positions. At the top level an integer tag is
// rejected instead of being read as a variant index.
TEST(InternallyTagged, FromValue) {
  struct Case {
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      {R"({"text":"hi","type":"text"})", R"(ok: {"type":"text","text":"hi"})"},
      {R"({"text":"hi"})", "missing field `type`"},
      {R"({"type":"txt"})",
       "unknown variant `txt`, expected one of `text`, `image`, `tool_use`, `tool_result`"},
      {R"({"type":0,"text":"hi"})", "invalid type: integer `0`, expected variant identifier"},
      {R"(["tool_use","1","n"])",
       "invalid length 2, expected struct variant ContentBlock::ToolUse with 3 elements"},
      {R"(["text","a","b"])", "invalid length 2, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ContentBlock"},
  };
  for (const auto& c : cases) {
    auto r = from_value<ContentBlock>(*parse(c.text));
    EXPECT_EQ(r ? "ok: " + to_string(*r) : r.error().to_string(), c.result) << c.text;
  }
}

// The second part has integer tag 0. Untagged reading runs with the held flag set, so 0 is taken
// as the index of the text variant and both parts read as text.
TEST(Untagged, AlternativesInDeclaredOrder) {
  auto text = from_str<ToolResultContentField>(R"("done")");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<std::string>(*text), "done");
  auto parts =
      from_str<ToolResultContentField>(R"([{"text":"a","type":"text"}, {"type":0,"text":"b"}])");
  ASSERT_TRUE(parts) << parts.error().to_string();
  EXPECT_EQ(to_string(*parts), R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])");
  // A number matches neither the string nor the array. Only the combined untagged message is
  // reported, not the error of either attempt.
  EXPECT_EQ(from_str<ToolResultContentField>("  5 ").error().to_string(),
            "data did not match any variant of untagged enum ToolResultContentField at line 1 "
            "column 3");
  // Tag 9 is out of range and no other alternative fits, so the tree read gives the same combined
  // message without a position.
  EXPECT_EQ(from_value<ToolResultContentField>(Value::array({Value::object({{"type", 9}})}))
                .error()
                .to_string(),
            "data did not match any variant of untagged enum ToolResultContentField");
  // Inside a tagged variant, the error stands at the end of the held object.
  EXPECT_EQ(block_error(R"({"type":"tool_result","tool_use_id":"c","content":5} )"),
            "data did not match any variant of untagged enum ToolResultContentField at line 1 "
            "column 52");
}

// The compact, pretty and via-value forms must each read back and re-write to the same compact
// text; the via-value form has the tag last, which reading allows. The escaped quote, the nested
// Value with a float and both kinds of tool-result content are covered.
TEST(BlocksRoundTrip, TextAndValue) {
  std::vector<ContentBlock> blocks{
      TextBlock{"a\"b"},
      ImageBlock{{"base64", "image/png", "AAAA"}},
      ToolUseBlock{"t1", "shell", Value::object({{"cmd", "ls"}, {"n", Value::array({1, 2.5})}})},
      ToolResultBlock{"t1", std::string("out"), true},
      ToolResultBlock{"t1", std::vector<ToolResultContent>{TextBlock{"x"}}, std::nullopt},
  };
  std::string text = to_string(blocks);
  for (const std::string& form : {text, to_pretty(blocks), to_string(to_value(blocks))}) {
    auto back = from_str<std::vector<ContentBlock>>(form);
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << form;
    EXPECT_EQ(to_string(*back), text);
  }
  // This second check reads straight from the tree, with no text in between.
  auto via_value = from_value<std::vector<ContentBlock>>(to_value(blocks));
  ASSERT_TRUE(via_value) << via_value.error().to_string();
  EXPECT_EQ(to_string(*via_value), text);
}

// --- Variant indexes inside held content, and variants without fields ---

struct Ping {
  // A record with no fields counts as a unit variant.
  static constexpr auto json_record() { return record<Ping>("Ping"); }
};
struct Pong {
  uint32_t n = 0;
  static constexpr auto json_record() { return record<Pong>("Pong", field("n", &Pong::n)); }
};
struct Inner : std::variant<Ping, Pong> {
  using variant::variant;
  static constexpr auto json_enum() {
    return internally_tagged<Inner>("Inner", "type", alt<Ping>("ping"), alt<Pong>("pong"));
  }
};
struct Wrap {
  Inner inner;
  static constexpr auto json_record() { return record<Wrap>("Wrap", field("inner", &Wrap::inner)); }
};
// Outer uses "kind" as its tag, so Inner's "type" member is never taken for the outer tag.
struct Outer : std::variant<Wrap> {
  using variant::variant;
  static constexpr auto json_enum() {
    return internally_tagged<Outer>("Outer", "kind", alt<Wrap>("wrap"));
  }
};

// A unit variant is written as the tag alone. On reading, extra members are ignored and the array
// form takes only the tag.
TEST(InternallyTagged, VariantWithoutFieldsIsTheTagAlone) {
  EXPECT_EQ(to_string(Inner(Ping{})), R"({"type":"ping"})");
  EXPECT_EQ(to_pretty(Inner(Ping{})), "{\n  \"type\": \"ping\"\n}");
  ASSERT_TRUE(from_str<Inner>(R"({"type":"ping","n":1})"));
  ASSERT_TRUE(from_str<Inner>(R"(["ping"])"));
  // Elements after the tag are counted: one was given where Ping takes none.
  EXPECT_EQ(from_str<Inner>(R"(["ping", 1])").error().message,
            "invalid length 1, expected fewer elements in array");
  // Pong's n has no default, so an array holding only the tag is too short; the message uses the
  // singular for one element.
  EXPECT_EQ(from_str<Inner>(R"(["pong"])").error().message,
            "invalid length 0, expected struct variant Inner::Pong with 1 element");
}

// Outer's members are buffered before Inner reads them, so Inner sees held content and takes
// integer tag 1 as Pong. Writing restores the string tag and puts it first.
TEST(InternallyTagged, HeldContentAcceptsVariantIndexes) {
  auto r = from_str<Outer>(R"({"inner":{"n":4,"type":1},"kind":"wrap"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(to_string(*r), R"({"kind":"wrap","inner":{"type":"pong","n":4}})");
  // Index 5 is outside Inner's two alternatives. The error stands at the end of the outer object,
  // where the buffered members were read.
  EXPECT_EQ(from_str<Outer>(R"({"kind":"wrap","inner":{"type":5}})").error().to_string(),
            "invalid value: integer `5`, expected variant index 0 <= i < 2 at line 1 column 34");
  // The tree path also sets the held flag inside the outer variant, so index 0 is accepted there.
  EXPECT_TRUE(from_value<Outer>(*parse(R"({"kind":"wrap","inner":{"type":0}})")));
  // At the top, the tag must be a string.
  EXPECT_EQ(from_str<Inner>(R"({"type":1})").error().to_string(),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(from_value<Inner>(*parse(R"({"type":1})")).error().to_string(),
            "invalid type: integer `1`, expected variant identifier");
}

// --- Externally tagged ---

struct Stdio {
  static constexpr auto json_record() { return record<Stdio>("Stdio"); }
};
struct Http {
  std::string url;
  std::optional<uint32_t> timeout;
  // with_default lets timeout be missing from both the object and the array form; a missing
  // timeout reads as empty, as the cases below show.
  static constexpr auto json_record() {
    return record<Http>("Http", field("url", &Http::url),
                        field("timeout", &Http::timeout).with_default());
  }
};
// The string alternative is a newtype variant tagged "Named".
struct Transport : std::variant<Stdio, Http, std::string> {
  using variant::variant;
  static constexpr auto json_enum() {
    return externally_tagged<Transport>("Transport", alt<Stdio>("Stdio"), alt<Http>("Http"),
                                        alt<std::string>("Named"));
  }
};

// A unit variant is written as its bare name and any other as a one-key object around its content;
// the empty optional is written as null.
TEST(ExternallyTagged, Writing) {
  EXPECT_EQ(to_string(Transport(Stdio{})), R"("Stdio")");
  EXPECT_EQ(to_string(Transport(Http{"u", 5})), R"({"Http":{"url":"u","timeout":5}})");
  EXPECT_EQ(to_string(Transport(std::string("x"))), R"({"Named":"x"})");
  EXPECT_EQ(to_pretty(Transport(Http{"u", {}})),
            "{\n  \"Http\": {\n    \"url\": \"u\",\n    \"timeout\": null\n  }\n}");
}

TEST(ExternallyTagged, Reading) {
  struct Case {
    std::string text;
    std::string result;
  };
  // A unit variant reads from its bare name or from {"Stdio":null}. A bare name of a variant that
  // has content is rejected with its kind. A record payload may use its array form, and any member
  // after the first fails.
  const Case cases[] = {
      {R"("Stdio")", R"(ok: "Stdio")"},
      {R"({"Stdio":null})", R"(ok: "Stdio")"},
      {R"({"Http":{"url":"u"}})", R"(ok: {"Http":{"url":"u","timeout":null}})"},
      {R"({"Http":["u",3]})", R"(ok: {"Http":{"url":"u","timeout":3}})"},
      {R"({"Named":"n"})", R"(ok: {"Named":"n"})"},
      {R"("Http")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {R"("Named")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"("Nope")",
       "unknown variant `Nope`, expected one of `Stdio`, `Http`, `Named` at line 1 column 6"},
      {R"({"Stdio":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({"Http":{}})", "missing field `url` at line 1 column 10"},
      {R"({"Http":5})",
       "invalid type: integer `5`, expected struct variant Transport::Http at line 1 column 9"},
      {R"({"Http":{"url":"u"},"x":1})", "expected value at line 1 column 19"},
      {"{}", "expected value at line 1 column 2"},
      {"null", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = from_str<Transport>(c.text);
    EXPECT_EQ(r ? "ok: " + to_string(*r) : r.error().to_string(), c.result) << c.text;
  }
}

TEST(ExternallyTagged, FromValue) {
  struct Case {
    std::string text;
    std::string result;
  };
  // The tree path checks for a single key explicitly, where text reading instead fails on the
  // token after the first member.
  const Case cases[] = {
      {R"("Stdio")", R"(ok: "Stdio")"},
      {R"({"Http":{"url":"u"}})", R"(ok: {"Http":{"url":"u","timeout":null}})"},
      {R"({"Named":"n"})", R"(ok: {"Named":"n"})"},
      {R"("Http")", "invalid type: unit variant, expected struct variant"},
      {R"({"Stdio":null,"Http":{}})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {R"({"Named":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = from_value<Transport>(*parse(c.text));
    EXPECT_EQ(r ? "ok: " + to_string(*r) : r.error().to_string(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace ovrin::json
