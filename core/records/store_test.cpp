/*
 * Tests the JSON form of stored records: date-time fields, the NullAsDefault fallback,
 * ContextUsage, IndexEntry and the lane queue's StoredCommand and StoredDeadLetter. Each test
 * builds a value, checks its exact compact or pretty text, reads that text back and compares for
 * equality, then runs tables of bad inputs against the full error text. Records are read either
 * from an object keyed by field name or from an array holding the fields in declaration order.
 * Error positions are the column where reading stopped, so editing an input shifts its expected
 * column.
 */
#include "core/records/store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lane/storage.hpp"
#include "core/records/settings_test_support.hpp"
#include "platform/json/codec.hpp"
#include "platform/time/rfc3339.hpp"

namespace ovrin::code {
namespace {

using ovrin::code::testing::golden;
using ovrin::code::testing::parse;
using ovrin::code::testing::read_error;
using ovrin::code::testing::value_error;
namespace json = ovrin::json;
namespace t = ovrin::time;
using lane::StoredCommand;
using lane::StoredDeadLetter;

using ovrin::code::testing::ErrorCase;

// Parses RFC 3339 text for fixtures. A bad string fails the current test and gives a default
// UtcTime, so the test can go on.
t::UtcTime at(std::string_view text) {
  auto r = t::parse_rfc3339(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : t::UtcTime{};
}

// --- Date-times ---

TEST(DateTimeField, WrittenInUtcAndReadWithAnyOffset) {
  // Fields in order: command_id, command_type, lane_id, error, attempts, failed_at. The written
  // text keeps the three millisecond digits ".120" and a "Z" suffix.
  StoredDeadLetter d{"c1", "bash", "execute", "boom", 3, at("2024-05-01T10:00:00.120Z")};
  EXPECT_EQ(json::to_string(d),
            R"({"command_id":"c1","command_type":"bash","lane_id":"execute","error":"boom",)"
            R"("attempts":3,"failed_at":"2024-05-01T10:00:00.120Z"})");
  // The same instant written with an offset: 12:00+02:00 is 10:00Z and ".12" equals ".120", so the
  // value read compares equal to d.
  auto shifted = json::from_str<StoredDeadLetter>(
      R"({"command_id":"c1","command_type":"bash","lane_id":"execute","error":"boom",)"
      R"("attempts":3,"failed_at":"2024-05-01T12:00:00.12+02:00"})");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(*shifted, d);

  // The whole date-time string is read before it is parsed, so each error points at its closing
  // quote. For example, in the bare date case the string starts at column 20, the date fills
  // columns 21 to 30 and the quote is column 31.
  const std::vector<ErrorCase> cases = {
      {R"(["c","t","l","e",1,"yesterday"])",
       "input contains invalid characters at line 1 column 30"},
      {R"(["c","t","l","e",1,"2024-05-01"])", "premature end of input at line 1 column 31"},
      {R"(["c","t","l","e",1,"2024-13-01T00:00:00Z"])",
       "input is out of range at line 1 column 41"},
      {R"(["c","t","l","e",1,"2024-05-01T00:00:00Z!"])", "trailing input at line 1 column 42"},
      {R"(["c","t","l","e",1,1714557600])",
       "invalid type: integer `1714557600`, expected an RFC 3339 formatted date and time string "
       "at line 1 column 29"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<StoredDeadLetter>(c.text), c.error) << c.text;
  // Reading through a parsed Value gives the same message but with no line and column.
  EXPECT_EQ(value_error<StoredDeadLetter>(parse(R"(["c","t","l","e",1,null])")),
            "invalid type: null, expected an RFC 3339 formatted date and time string");
}

// A record whose float falls back to a default other than zero.
struct Threshold {
  // The two template arguments set the value written by a default-built record and read back for
  // null. The tests below check that value is 0.8.
  NullAsDefault<double, 4, 5> threshold;  // 0.8
  static constexpr auto json_record() {
    return json::record<Threshold>("Threshold", json::field("threshold", &Threshold::threshold));
  }
};

TEST(NullAsDefault, NullReadsAsTheDefault) {
  auto t = json::from_str<Threshold>(R"({"threshold":null})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->threshold, 0.8);
  auto v = json::from_value<Threshold>(parse(R"({"threshold":null})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->threshold, 0.8);
  auto n = json::from_str<Threshold>(R"({"threshold":1})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->threshold, 1.0);
  // A default-built Threshold writes its default number, not null.
  EXPECT_EQ(json::to_string(Threshold{}), R"({"threshold":0.8})");
  // The fallback covers null only: a missing key is still an error, reported at column 2, the
  // closing brace of "{}".
  EXPECT_EQ(read_error<Threshold>("{}"), "missing field `threshold` at line 1 column 2");
  // In {"threshold":true} the literal true spans columns 14 to 17, so the error is at 17.
  EXPECT_EQ(read_error<Threshold>(R"({"threshold":true})"),
            "invalid type: boolean `true`, expected f64 at line 1 column 17");
}

// --- ContextUsage ---

TEST(ContextUsage, FormsAndNullPercent) {
  // 0.6f is written as 0.6, the shortest text that reads back as the same float.
  ContextUsage u{1200, 200000, 0.6f, 3};
  EXPECT_EQ(json::to_string(u),
            R"({"used_tokens":1200,"max_tokens":200000,"percent":0.6,"turns":3})");
  // Pretty text reads back the same as compact text, so whitespace and line breaks are accepted.
  auto back = json::from_str<ContextUsage>(json::to_pretty(u));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);
  // The array form takes the fields in declaration order, and the integer 50 is accepted for the
  // float percent.
  auto arr = json::from_str<ContextUsage>("[1,2,50,4]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (ContextUsage{1, 2, 50.0f, 4}));

  // A percent that is not finite is stored as null and reads back as 0.
  ContextUsage bad{1, 0, std::numeric_limits<float>::infinity(), 1};
  // Infinity cannot be written as a JSON number, so percent becomes null. Reading that null gives
  // 0, not infinity, so bad != reread.
  std::string text = json::to_string(bad);
  EXPECT_EQ(text, R"({"used_tokens":1,"max_tokens":0,"percent":null,"turns":1})");
  auto reread = json::from_str<ContextUsage>(text);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->percent, 0.0f);
  auto from_value = json::from_value<ContextUsage>(json::to_value(bad));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->percent, 0.0f);

  // The first error found stops reading. In the "50%" case the type error at column 16 comes
  // before any missing-field check. The duplicate key is reported at the end of the second key, at
  // column 30, before its value is read.
  const std::vector<ErrorCase> cases = {
      {R"({"used_tokens":1,"max_tokens":2,"percent":0.5})",
       "missing field `turns` at line 1 column 46"},
      {R"({"used_tokens":1,"max_tokens":2,"turns":1})",
       "missing field `percent` at line 1 column 42"},
      {"[1,2,0.5]", "invalid length 3, expected struct ContextUsage with 4 elements at line 1 "
                    "column 9"},
      {R"({"used_tokens":1,"used_tokens":1})", "duplicate field `used_tokens` at line 1 column 30"},
      {R"({"percent":"50%"})", "invalid type: string \"50%\", expected f32 at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ContextUsage>(c.text), c.error) << c.text;
}

// --- IndexEntry ---

TEST(IndexEntry, RoundTripAndErrors) {
  // Fixture using the procedural kind and a nonzero importance, both written as shown below.
  IndexEntry e{"m1", "likes tea", {"pref", "drink"}, 0.75f, at("2024-01-02T03:04:05Z"),
               MemoryType::Procedural};
  std::string text = json::to_string(e);
  EXPECT_EQ(text,
            R"({"id":"m1","content_lower":"likes tea","tags":["pref","drink"],"importance":0.75,)"
            R"("timestamp":"2024-01-02T03:04:05Z","memory_type":"procedural"})");
  // A list of two copies of the compact text reads back, so each element is read independently.
  auto list = json::from_str<std::vector<IndexEntry>>("[" + text + "," + text + "]");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], e);
  EXPECT_EQ(memory_type_name(MemoryType::Working), "working");

  // Array form with null importance: it reads back as 0, and "semantic" selects
  // MemoryType::Semantic.
  auto null_importance = json::from_str<IndexEntry>(
      R"(["m","c",[],null,"2024-01-02T03:04:05Z","semantic"])");
  ASSERT_TRUE(null_importance);
  EXPECT_EQ(null_importance->importance, 0.0f);
  EXPECT_EQ(null_importance->memory_type, MemoryType::Semantic);

  // Variant names match case-sensitively, so "Episodic" is rejected. An array one element short
  // fails the length check at its closing bracket. A non-string tag fails inside the nested array.
  const std::vector<ErrorCase> cases = {
      {R"(["m","c",[],0.5,"2024-01-02T03:04:05Z","Episodic"])",
       "unknown variant `Episodic`, expected one of `episodic`, `semantic`, `procedural`, "
       "`working` at line 1 column 49"},
      {R"(["m","c",[],0.5,"2024-01-02T03:04:05Z"])",
       "invalid length 5, expected struct IndexEntry with 6 elements at line 1 column 39"},
      {R"({"id":"m","content_lower":"c","importance":1,"timestamp":"2024-01-02T03:04:05Z",)"
       R"("memory_type":"working"})",
       "missing field `tags` at line 1 column 104"},
      {R"(["m","c",[1],0.5,"2024-01-02T03:04:05Z","working"])",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<IndexEntry>(c.text), c.error) << c.text;
  // The list reader gives the first failing element's error.
  EXPECT_EQ(read_error<std::vector<IndexEntry>>("[" + text + R"(,{"id":"x"}])"),
            "missing field `content_lower` at line 1 column 155");
}

// --- Lane queue storage ---

StoredCommand command() {
  // Fixture with last_attempt_at left unset. The payload is an arbitrary JSON object.
  StoredCommand c;
  c.id = "cmd-1";
  c.command_type = "bash";
  c.lane_id = "execute";
  c.payload = parse(R"({"command":"ls","timeout":5})");
  c.retry_count = 1;
  c.created_at = at("2024-05-01T10:00:00Z");
  return c;
}

// Compares pretty output to the golden file. golden() strips one final line feed, so to_pretty
// output ends without one.
TEST(StoredCommand, PrettyFileAndNullLastAttempt) {
  StoredCommand first = command();
  StoredCommand second = command();
  second.id = "cmd-2";
  second.last_attempt_at = at("2024-05-01T10:00:01.5Z");
  std::vector<StoredCommand> list{first, second};
  EXPECT_EQ(json::to_pretty(list), golden("settings_stored_commands.json"));
  auto back = json::from_str<std::vector<StoredCommand>>(json::to_pretty(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  // An unset last_attempt_at survives the round trip as nullopt.
  EXPECT_EQ((*back)[0].last_attempt_at, std::nullopt);

  // The last_attempt_at key may be missing entirely, and a null payload reads as a null Value.
  // retry_count and payload, by contrast, are required, as the next test shows.
  auto missing_key = json::from_str<StoredCommand>(
      R"({"id":"c","command_type":"t","lane_id":"l","payload":null,"retry_count":0,)"
      R"("created_at":"2024-05-01T10:00:00Z"})");
  ASSERT_TRUE(missing_key);
  EXPECT_EQ(missing_key->last_attempt_at, std::nullopt);
  EXPECT_TRUE(missing_key->payload.is_null());
}

TEST(StoredCommand, ReadingErrors) {
  // retry_count is a u32: -1 and 4294967296 (2^32, one past the maximum) are rejected as values.
  // The array form needs all seven elements, including last_attempt_at. The duplicate id is
  // reported at column 14, the end of the second key.
  const std::vector<ErrorCase> cases = {
      {R"({"id":"c","command_type":"t","lane_id":"l","payload":{},)"
       R"("created_at":"2024-05-01T10:00:00Z"})",
       "missing field `retry_count` at line 1 column 92"},
      {R"({"id":"c","command_type":"t","lane_id":"l","retry_count":0,)"
       R"("created_at":"2024-05-01T10:00:00Z"})",
       "missing field `payload` at line 1 column 95"},
      {R"(["c","t","l",{},0,"2024-05-01T10:00:00Z"])",
       "invalid length 6, expected struct StoredCommand with 7 elements at line 1 column 41"},
      {R"(["c","t","l",{},-1,"2024-05-01T10:00:00Z",null])",
       "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"(["c","t","l",{},4294967296,"2024-05-01T10:00:00Z",null])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"id":"c","id":"d"})", "duplicate field `id` at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<StoredCommand>(c.text), c.error) << c.text;
}

TEST(StoredDeadLetter, AllSixKeysRequired) {
  // Array form with all six elements, the fifth being attempts.
  auto ok = json::from_str<StoredDeadLetter>(R"(["c","t","l","e",2,"2024-05-01T10:00:00Z"])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->attempts, 2u);
  // An extra seventh element is reported as "trailing characters" at the 7, at column 43. An empty
  // inner array in a list fails the length check with 0.
  const std::vector<ErrorCase> cases = {
      {R"({"command_id":"c","command_type":"t","lane_id":"l","attempts":1,)"
       R"("failed_at":"2024-05-01T10:00:00Z"})",
       "missing field `error` at line 1 column 99"},
      {R"(["c","t","l","e",2])",
       "invalid length 5, expected struct StoredDeadLetter with 6 elements at line 1 column 19"},
      {R"(["c","t","l","e",2,"2024-05-01T10:00:00Z",7])",
       "trailing characters at line 1 column 43"},
      {R"([["c","t","l","e",2,"2024-05-01T10:00:00Z"],[]])",
       "invalid length 0, expected struct StoredDeadLetter with 6 elements at line 1 column 46"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // Inputs starting with "[[" are lists of dead letters and must be read as vectors; all other
    // inputs are single records.
    if (text.rfind("[[", 0) == 0) {
      EXPECT_EQ(read_error<std::vector<StoredDeadLetter>>(text), c.error) << text;
    } else {
      EXPECT_EQ(read_error<StoredDeadLetter>(text), c.error) << text;
    }
  }
}

}  // namespace
}  // namespace ovrin::code
