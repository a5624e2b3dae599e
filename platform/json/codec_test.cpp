/*
 * Tests the JSON record codec, where each struct describes its fields through json_record() and
 * each enum its names through json_enum. Values are written as compact text, pretty text or a
 * Value, then read back from text or from a parsed Value, and the exact error message is checked
 * for each case. Errors read from text end with a line and column. Errors read from a Value have
 * no position. The two helpers reduce each result to "ok" or an error string, so table-driven
 * cases compare a single string.
 */
#include "platform/json/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovrin::json {
namespace {

// Four variants used as sequence items and as map keys in Settings.
enum class Lane { Control, Query, Execute, Generate };
// Names are given in enumerator order and must match exactly when read: "query" is refused. An
// unknown-variant error lists them in this order.
constexpr auto json_enum(Lane) { return choice<Lane>("Control", "Query", "Execute", "Generate"); }

// reasoning_content is left out when written as nullopt, and may be missing when read. In array
// form that lets a two-element array stand for a three-field record.
struct Message {
  std::string role;
  std::vector<std::string> content;
  std::optional<std::string> reasoning_content;
  // Declaration order sets both the written key order and the positions in the array form.
  static constexpr auto json_record() {
    return record<Message>(
        "Message", field("role", &Message::role), field("content", &Message::content),
        field("reasoning_content", &Message::reasoning_content).skip_if_absent().with_default());
  }
  bool operator==(const Message&) const = default;
};

struct Settings {
  // A bare with_default() keeps the member initializer, so a missing key reads as 3.
  uint32_t retries = 3;
  // A missing key reads as "low", yet a default-constructed Settings writes "medium". The two
  // defaults are independent.
  std::string priority = "medium";
  // No option is set, so an empty limit is written as null rather than omitted.
  std::optional<int64_t> limit;
  // skip_if_empty drops the key from output when the vector is empty.
  std::vector<Lane> lanes;
  std::map<Lane, uint8_t> weights;
  std::set<std::string> tags;
  std::unordered_map<std::string, double> costs;
  // Accepts either "metadata" or "meta" when read, but is always written as "metadata". Being a
  // Value, it also takes null.
  Value metadata;
  std::filesystem::path root;
  // as_usize makes range errors name usize instead of the platform's integer type.
  size_t cache_size = 0;
  float ratio = 0;
  // not_stored keeps this member out of both directions. A "cached" key in input is treated as
  // unknown and skipped.
  bool cached = false;  // derived state
  static constexpr auto json_record() {
    return record<Settings>("Settings", field("retries", &Settings::retries).with_default(),
                            field("priority", &Settings::priority).with_default("low"),
                            field("limit", &Settings::limit),
                            field("lanes", &Settings::lanes).with_default().skip_if_empty(),
                            field("weights", &Settings::weights).with_default(),
                            field("tags", &Settings::tags).with_default(),
                            field("costs", &Settings::costs).with_default(),
                            field("metadata", &Settings::metadata).alias("meta").with_default(),
                            field("root", &Settings::root).with_default(),
                            field("cache_size", &Settings::cache_size).as_usize().with_default(),
                            field("ratio", &Settings::ratio).with_default(),
                            field("cached", &Settings::cached).not_stored());
  }
  bool operator==(const Settings&) const = default;
};

// Every field has a default, so each case can supply one key and still check a single width's
// range.
struct Numbers {
  uint8_t u8 = 0;
  int8_t i8 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double f64 = 0;
  static constexpr auto json_record() {
    return record<Numbers>(
        "Numbers", field("u8", &Numbers::u8).with_default(),
        field("i8", &Numbers::i8).with_default(), field("u32", &Numbers::u32).with_default(),
        field("i64", &Numbers::i64).with_default(), field("u64", &Numbers::u64).with_default(),
        field("f64", &Numbers::f64).with_default());
  }
};

// Neither field has a default, so both array positions are required. An empty b is written as
// null.
struct Pair {
  std::string a;
  std::optional<int> b;
  static constexpr auto json_record() {
    return record<Pair>("Pair", field("a", &Pair::a), field("b", &Pair::b));
  }
};

// Recursion goes through the vector. Because children skips when empty, a leaf writes only its
// name.
struct Node {
  std::string name;
  std::vector<Node> children;
  static constexpr auto json_record() {
    return record<Node>("Node", field("name", &Node::name),
                        field("children", &Node::children).with_default().skip_if_empty());
  }
  bool operator==(const Node&) const = default;
};

// Reads straight from text, so error strings carry a line and column.
template <class T>
std::string read_error(std::string_view text) {
  auto r = from_str<T>(text);
  return r ? std::string("ok") : r.error().to_string();
}

// Parses first, then decodes the Value. Errors from this second step carry no position.
template <class T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  // The prefix keeps malformed test text apart from a decode failure.
  if (!v) return "bad test input: " + v.error().to_string();
  auto r = from_value<T>(*v);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(RecordWrite, FieldOrderAndAbsentValues) {
  Message m{"user", {"a", "b"}, std::nullopt};
  EXPECT_EQ(to_string(m), R"({"role":"user","content":["a","b"]})");
  // An empty string is still a value, so skip_if_absent does not drop it. Only nullopt is skipped.
  m.reasoning_content = "";
  EXPECT_EQ(to_string(m), R"({"role":"user","content":["a","b"],"reasoning_content":""})");
  // Pair has no skip option, so nullopt is written as null.
  Pair p{"x", std::nullopt};
  EXPECT_EQ(to_string(p), R"({"a":"x","b":null})");
  // A converted record is an object value: its members list in key order.
  EXPECT_EQ(to_string(to_value(m)),
            R"({"content":["a","b"],"reasoning_content":"","role":"user"})");
}

// In the default Settings the empty lanes are omitted while other empty containers appear.
// metadata's keys are sorted, "a" before "z", despite insertion order, and a zero float still
// prints a decimal point.
TEST(RecordWrite, PrettyLayoutWithEmptyContainers) {
  Settings s;
  s.metadata = Value::object({{"z", 1}, {"a", Value::array()}});
  s.root = "/work";
  EXPECT_EQ(to_pretty(s),
            "{\n"
            "  \"retries\": 3,\n"
            "  \"priority\": \"medium\",\n"
            "  \"limit\": null,\n"
            "  \"weights\": {},\n"
            "  \"tags\": [],\n"
            "  \"costs\": {},\n"
            "  \"metadata\": {\n"
            "    \"a\": [],\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"root\": \"/work\",\n"
            "  \"cache_size\": 0,\n"
            "  \"ratio\": 0.0\n"
            "}");
}

// 0.1f prints as 0.1, its shortest form at float width rather than the widened double digits.
// Non-finite numbers become null in text and in a Value.
TEST(RecordWrite, FloatsAtTheirWidth) {
  Settings s;
  s.ratio = 0.1f;
  s.metadata = std::numeric_limits<double>::quiet_NaN();
  std::string text = to_string(s);
  EXPECT_NE(text.find(R"("ratio":0.1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("metadata":null)"), std::string::npos) << text;
  Numbers n;
  n.f64 = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_string(n), R"({"u8":0,"i8":0,"u32":0,"i64":0,"u64":0,"f64":null})");
  EXPECT_TRUE(to_value(n)["f64"].is_null());
}

// Unknown keys, even repeated ones, are skipped whatever they nest. Repeating a known key is an
// error. Position traces: in {"role":"a","role"... the second key's closing quote is column 18,
// and for {} the missing field is reported at the brace, column 2.
TEST(RecordRead, ObjectRules) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"role":"user","content":[],"extra":{"deep":[[1,{"x":null}]]}})", "ok"},
      {R"({"content":[],"role":"user","reasoning_content":null})", "ok"},
      {R"({"role":"user"})", "missing field `content` at line 1 column 15"},
      {R"({"content":[]})", "missing field `role` at line 1 column 14"},
      {R"({})", "missing field `role` at line 1 column 2"},
      {R"({"role":"a","role":"a","content":[]})", "duplicate field `role` at line 1 column 18"},
      {R"({"role":"a","content":[],"reasoning_content":null,"reasoning_content":"x"})",
       "duplicate field `reasoning_content` at line 1 column 69"},
      {R"({"role":null,"content":[]})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"role":"a","content":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 25"},
      {R"({"role":"a","content":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"role":"a","content":[],"x":1,"x":2})", "ok"},
      {R"("text")", "invalid type: string \"text\", expected struct Message at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct Message at line 1 column 1"},
      {"null", "invalid type: null, expected struct Message at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Message at line 1 column 4"},
      {R"({"role":"a","content":[]} {})", "trailing characters at line 1 column 27"},
      {R"({"role":{},"content":[]})", "invalid type: map, expected a string at line 1 column 8"},
  };
  // Each failure prints its input text.
  for (const auto& c : cases) EXPECT_EQ(read_error<Message>(c.text), c.error) << c.text;
}

// Arrays fill fields by position. A trailing field with a default may be left out, but extra
// elements and trailing commas fail at the offending character.
TEST(RecordRead, ArrayForm) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"(["assistant", []])", "ok"},
      {R"(["assistant", [], "why"])", "ok"},
      {R"([])", "invalid length 0, expected struct Message with 3 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct Message with 3 elements at line 1 column 5"},
      {R"(["a", [], null, 4])", "trailing characters at line 1 column 17"},
      {R"(["a", [], null,])", "trailing comma at line 1 column 16"},
      {R"(["a", [], null ,  ])", "trailing comma at line 1 column 19"},
      {R"(["a", [], null 4])", "trailing characters at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Message>(c.text), c.error) << c.text;

  auto m = from_str<Message>(R"(["assistant", ["x"], "why"])");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Message{"assistant", {"x"}, "why"}));
  // An optional field without a default must be present in the array form.
  EXPECT_EQ(read_error<Pair>(R"(["x"])"),
            "invalid length 1, expected struct Pair with 2 elements "
            "at line 1 column 5");
  EXPECT_EQ(read_error<Pair>(R"(["x", null])"), "ok");
  // The text reader stops at the surplus element and reports its position.
  EXPECT_EQ(read_error<Pair>(R"(["x", 1, 2])"), "trailing characters at line 1 column 10");
  // The same array through a Value is judged by its length instead.
  EXPECT_EQ(value_error<Pair>(R"(["x", 1, 2])"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(value_error<Pair>(R"(["x"])"),
            "invalid length 1, expected struct Pair with 2 elements");
}

TEST(RecordRead, DefaultsAndOptionalValues) {
  auto s = from_str<Settings>(R"({"limit": 5, "meta": {"k": [1]}})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->retries, 3u);      // the member's own default
  EXPECT_EQ(s->priority, "low");  // the declared default
  EXPECT_EQ(s->limit, 5);
  EXPECT_EQ(to_string(s->metadata), R"({"k":[1]})");
  // Null is refused for a field with a default; a missing optional is absent.
  EXPECT_EQ(read_error<Settings>(R"({"retries": null})"),
            "invalid type: null, expected u32 at line 1 column 16");
  EXPECT_EQ(read_error<Settings>(R"({"priority": null})"),
            "invalid type: null, expected a string at line 1 column 17");
  // Null is accepted here because the metadata field itself holds a Value.
  EXPECT_EQ(read_error<Settings>(R"({"limit": 1, "metadata": null})"), "ok");
  // Not-stored fields are neither written nor read: their key is unknown.
  auto c = from_str<Settings>(R"({"limit": null, "cached": true})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->cached);
  EXPECT_EQ(to_string(*c).find("cached"), std::string::npos);
}

// Each width accepts its exact limits and reports one beyond as "invalid value". A number written
// with a fraction, an exponent, a minus zero or too many digits is a float, so an integer field
// reports "invalid type". For example, 18446744073709551616 exceeds u64 and is shown as
// 1.8446744073709552e+19. An f64 field takes integers.
TEST(RecordRead, IntegerRangesAndTypes) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"u8":255,"i8":-128,"u32":4294967295,)"
       R"("i64":-9223372036854775808,"u64":18446744073709551615})",
       "ok"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"i8":-129})", "invalid value: integer `-129`, expected i8 at line 1 column 10"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"u64":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 10"},
      {R"({"u64":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 10"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27"},
      {R"({"u32":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 10"},
      {R"({"u32":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      {R"({"f64":7})", "ok"},
      {R"({"f64":-7})", "ok"},
      {R"({"f64":"7"})", "invalid type: string \"7\", expected f64 at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Numbers>(c.text), c.error) << c.text;
  // The range check reports the same message through a Value.
  EXPECT_EQ(value_error<Numbers>(R"({"u32":-1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(value_error<Numbers>(R"({"u8":2.5})"),
            "invalid type: floating point `2.5`, expected u8");
  EXPECT_EQ(read_error<Settings>(R"({"cache_size": -1})"),
            "invalid value: integer `-1`, expected usize at line 1 column 17");
}

TEST(RecordRead, FoundValuesAreDescribedInErrors) {
  struct Case {
    std::string value;
    std::string found;
  };
  const Case cases[] = {
      {"false", "boolean `false`"},
      {"null", "null"},
      {"-2.5", "floating point `-2.5`"},
      {"[1]", "sequence"},
      {R"({"a":1})", "map"},
      {R"("tab\there \"q\" \\ \u0001 \u007f nul\u0000 é")",
       "string \"tab\\there \\\"q\\\" \\\\ \\u{1} \\u{7f} nul\\0 é\""},
  };
  for (const auto& c : cases) {
    // The value sits under "u32", so each description ends with "expected u32".
    std::string text = R"({"u32":)" + c.value + "}";
    std::string expected = "invalid type: " + c.found + ", expected u32";
    auto r = from_str<Numbers>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, expected) << text;
    auto v = from_value<Numbers>(*parse(text));
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message, expected) << text;
  }
}

// Unknown values still count toward the nesting limit while skipped. The prefix is 32 characters,
// so with 127 brackets the 127th is column 159, where reading fails.
TEST(RecordRead, NestingLimitAppliesInsideSkippedKeys) {
  auto with_unknown = [](int depth) {
    return R"({"role":"a","content":[],"skip":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_EQ(read_error<Message>(with_unknown(126)), "ok");
  EXPECT_EQ(read_error<Message>(with_unknown(127)),
            "recursion limit exceeded at line 1 column 159");
}

// Duplicate map keys keep the last value: Query becomes 3 and x becomes 2. A set collapses repeats
// and orders its items.
TEST(RecordRead, MapsAndSets) {
  auto s = from_str<Settings>(
      R"({"limit":null,"weights":{"Query":1,"Control":2,"Query":3},"tags":["b","a","b"],)"
      R"("costs":{"x":1.5,"x":2}})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->weights, (std::map<Lane, uint8_t>{{Lane::Control, 2}, {Lane::Query, 3}}));
  EXPECT_EQ(s->tags, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(s->costs.at("x"), 2.0);
  EXPECT_EQ(read_error<Settings>(R"({"limit":null,"weights":{"query":1}})"),
            "unknown variant `query`, expected one of `Control`, `Query`, `Execute`, `Generate` at "
            "line 1 column 32");
  // A map value is range-checked against its own type, here u8.
  EXPECT_EQ(value_error<Settings>(R"({"limit":null,"weights":{"Query":300}})"),
            "invalid value: integer `300`, expected u8");
  // A set needs an array, so an object is refused.
  EXPECT_EQ(read_error<Settings>(R"({"limit":null,"tags":{}})"),
            "invalid type: map, expected a sequence at line 1 column 21");
}

// Leaves omit their empty children, and the tree still compares equal after reading back.
TEST(RecordRead, RecursiveRecords) {
  Node tree{"root", {{"a", {{"a1", {}}}}, {"b", {}}}};
  std::string text = to_string(tree);
  EXPECT_EQ(text,
            R"({"name":"root","children":[{"name":"a","children":[{"name":"a1"}]},{"name":"b"}]})");
  auto back = from_str<Node>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tree);
}

// Table of cases mirrored from the text tests; the messages match except for the missing position.
TEST(RecordRead, FromValueFollowsTheSameRules) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"role":"user","content":[],"extra":{"deep":[[1]]}})", "ok"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":"a","content":[],"reasoning_content":5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["a"])", "invalid length 1, expected struct Message with 3 elements"},
      {R"(["a",[],null,null])", "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Message"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Message>(c.text), c.error) << c.text;
}

// Every field is set away from its default. Each of the three written forms, and a direct Value,
// must read back equal, including 0.3f, which round-trips exactly at float width.
TEST(RecordRoundTrip, TextPrettyAndValue) {
  Settings s;
  s.retries = 7;
  s.priority = "high";
  s.limit = -40;
  s.lanes = {Lane::Execute, Lane::Control};
  s.weights = {{Lane::Generate, 9}};
  s.tags = {"x", "y"};
  s.costs = {{"in", 0.25}};
  s.metadata = Value::object({{"k", Value::array({1, -2, 2.5, "s", nullptr, true})}});
  // The space checks that path text is written without alteration.
  s.root = "/tmp/a b";
  s.cache_size = 1u << 20;
  s.ratio = 0.3f;
  for (const std::string& text : {to_string(s), to_pretty(s), to_string(to_value(s))}) {
    auto back = from_str<Settings>(text);
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << text;
    EXPECT_EQ(*back, s) << text;
  }
  auto via_value = from_value<Settings>(to_value(s));
  ASSERT_TRUE(via_value);
  EXPECT_EQ(*via_value, s);
  // A vector of records is an array of objects, and an empty one writes as [].
  std::vector<Message> list{{"user", {"hi"}, std::nullopt}, {"assistant", {}, "r"}};
  auto back = from_str<std::vector<Message>>(to_string(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  EXPECT_EQ(to_string(std::vector<Message>{}), "[]");
}

// The try_ forms fail on a path that is not UTF-8. The plain form substitutes U+FFFD, whose UTF-8
// bytes are searched for.
TEST(RecordWrite, PathsMustBeUtf8) {
  Settings s;
  s.root = std::filesystem::path("bad\xFFname");
  auto r = try_to_string(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
  EXPECT_FALSE(try_to_value(s));
  // The plain form still writes a valid text, with the bad byte replaced.
  EXPECT_NE(to_string(s).find("\"bad\xEF\xBF\xBDname\""), std::string::npos);
  // A valid multi-byte UTF-8 sequence passes, also with the pretty layout.
  s.root = "ok/\xC3\xA9";
  EXPECT_TRUE(try_to_string(s, Layout::Pretty));
}

// write and read can embed a record inside a document built by hand with Writer and Reader.
TEST(Composing, WriteAndReadInsideALargerDocument) {
  Writer w;
  w.begin_object();
  // key must precede the value written for it.
  w.key("message");
  write(w, Message{"user", {"x"}, std::nullopt});
  w.end_object();
  EXPECT_EQ(w.str(), R"({"message":{"role":"user","content":["x"]}})");

  Reader in(w.str());
  ASSERT_TRUE(in.begin_object());
  std::string_view key;
  Message m;
  while (in.next_key(key)) ASSERT_TRUE(read(in, m));
  // finish must succeed after the last key, confirming the whole input was consumed.
  ASSERT_TRUE(in.finish());
  EXPECT_EQ(m.role, "user");
}

}  // namespace
}  // namespace ovrin::json
