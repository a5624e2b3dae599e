/*
 * Tests telemetry recording and the LlmCostRecord JSON form. Each span test builds a span
 * declaring chosen keys and enters it with a guard, so the span is current while the recorder
 * runs. It then ends the guard and compares the fields the span holds, in recording order. The
 * cost record tests check the compact text, a pretty file, the Value form with sorted keys, null
 * for absent or non-finite values, timestamp fractions and reading errors.
 */
#include "core/records/telemetry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/codec.hpp"
#include "platform/log/span.hpp"

namespace ovrin::code {
namespace {

using log::Field;
using log::FieldValue;
using log::Level;
using log::Span;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Unlike the golden() helper, this keeps the file's bytes as they are, final line feed included.
// It falls back to the current directory when the variable is unset, so the open then fails the
// test.
std::string read_file(const std::string& name) {
  const char* dir = std::getenv("OVRIN_TEST_DATA");
  EXPECT_NE(dir, nullptr) << "OVRIN_TEST_DATA is not set";
  std::ifstream in(std::string(dir ? dir : ".") + "/records/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An Info span whose declared keys limit what the recorders can set on it.
Span span_declaring(std::initializer_list<std::string_view> keys) {
  return Span::create(Level::Info, "ovrin_code_core::llm", "llm_call", keys);
}

const std::initializer_list<std::string_view> kAllLlm = {kLlmPromptTokens, kLlmCompletionTokens,
                                                         kLlmTotalTokens, kLlmStopReason};
const std::initializer_list<std::string_view> kAllTool = {kToolExitCode, kToolSuccess,
                                                          kToolDurationMs};

TEST(RecordLlmUsage, RecordsDeclaredKeysOnly) {
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> declared;
    std::optional<std::string_view> stop_reason;
    std::vector<Field> expected;
  };
  // Keys match exactly: a changed case, a trailing space or a missing prefix records nothing. A
  // span declaring only tool keys takes none of the model counts.
  const Case cases[] = {
      {"all keys with a stop reason",
       kAllLlm,
       "end_turn",
       {{"ovrin.llm.prompt_tokens", int64_t{100}},
        {"ovrin.llm.completion_tokens", int64_t{20}},
        {"ovrin.llm.total_tokens", int64_t{120}},
        {"ovrin.llm.stop_reason", std::string("end_turn")}}},
      {"no stop reason",
       kAllLlm,
       std::nullopt,
       {{"ovrin.llm.prompt_tokens", int64_t{100}},
        {"ovrin.llm.completion_tokens", int64_t{20}},
        {"ovrin.llm.total_tokens", int64_t{120}}}},
      {"only the total", {kLlmTotalTokens}, "stop", {{"ovrin.llm.total_tokens", int64_t{120}}}},
      {"near-miss names",
       {"ovrin.llm.Total_tokens", "ovrin.llm.total_tokens ", "total_tokens"},
       "stop",
       {}},
      {"tool keys only", kAllTool, "stop", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Span span = span_declaring(c.declared);
    {
      // The guard makes the span current only inside this block. Its end comes before the fields
      // are read.
      auto guard = span.enter();
      record_llm_usage(100, 20, 120, c.stop_reason);
    }
    EXPECT_EQ(span.fields(), c.expected);
  }
}

TEST(RecordLlmUsage, GoesToTheInnermostSpanAndValuesAreSigned) {
  Span outer = span_declaring(kAllLlm);
  Span inner = span_declaring({kLlmPromptTokens});
  {
    auto g1 = outer.enter();
    auto g2 = inner.enter();
    // The uint64 maximum converted to int64 is recorded as -1.
    record_llm_usage(std::numeric_limits<uint64_t>::max(), 1, 2, "x");
  }
  // Only the innermost current span is written to, even though it lacks keys that the outer span
  // declares.
  EXPECT_TRUE(outer.fields().empty());
  // The count is recorded as a signed 64-bit integer.
  EXPECT_EQ(inner.get(kLlmPromptTokens), FieldValue(int64_t{-1}));
  // A reply's own stop reason (an optional std::string) is passed as it is.
  Span reply_span = span_declaring({kLlmStopReason});
  {
    auto guard = reply_span.enter();
    const std::optional<std::string> stop_reason = "length";
    // The optional std::string converts to the optional string_view parameter.
    record_llm_usage(1, 2, 3, stop_reason);
  }
  EXPECT_EQ(reply_span.get(kLlmStopReason), FieldValue(std::string("length")));
  // Without a current span nothing happens.
  record_llm_usage(1, 2, 3, "stop");
  EXPECT_TRUE(outer.fields().empty());
}

TEST(RecordToolResult, Table) {
  struct Case {
    int32_t exit_code;
    nanoseconds elapsed;
    int64_t exit;
    bool success;
    int64_t duration_ms;
  };
  // Cases cover truncation at 999999 ns (0 ms) and 1000000 ns (1 ms), a large duration cut to 2500
  // ms, a negative duration giving 0, and the smallest int32 exit code.
  const Case cases[] = {
      {0, milliseconds(1500), 0, true, 1500},
      {-1, milliseconds(20), -1, false, 20},
      {1, nanoseconds(999'999), 1, false, 0},
      {0, nanoseconds(1'000'000), 0, true, 1},
      {std::numeric_limits<int32_t>::min(), nanoseconds(2'500'999'999), -2147483648LL, false, 2500},
      {0, nanoseconds(-5), 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    Span span = span_declaring(kAllTool);
    {
      auto guard = span.enter();
      record_tool_result(c.exit_code, c.elapsed);
    }
    // All three keys are declared, so fields appear in the order the recorder writes them: exit
    // code, success, duration.
    const std::vector<Field> expected = {{"ovrin.tool.exit_code", c.exit},
                                         {"ovrin.tool.success", c.success},
                                         {"ovrin.tool.duration_ms", c.duration_ms}};
    EXPECT_EQ(span.fields(), expected);
  }
  // This span declares success plus a model key. Only success is recorded, false for exit code 3.
  Span partial = span_declaring({kToolSuccess, kLlmTotalTokens});
  {
    auto guard = partial.enter();
    record_tool_result(3, milliseconds(1));
  }
  EXPECT_EQ(partial.fields(), (std::vector<Field>{{"ovrin.tool.success", false}}));
}

time::UtcTime noon() { return time::from_unix_seconds(1'700'049'600); }  // 2023-11-15T12:00:00Z

LlmCostRecord sample_cost() {
  LlmCostRecord r;
  r.model = "gpt-4o";
  r.provider = "openai";
  r.prompt_tokens = 1200;
  r.completion_tokens = 300;
  r.total_tokens = 1500;
  r.cost_usd = 0.0125;
  r.timestamp = noon() + milliseconds(250);
  r.session_id = "sess-1";
  return r;
}

// Compact text keeps declaration order, and the Value form sorts keys. Reading from compact text,
// pretty text and a Value each restores the record exactly.
TEST(LlmCostRecordJson, CompactPrettyAndValue) {
  const LlmCostRecord r = sample_cost();
  EXPECT_EQ(json::to_string(r), R"({"model":"gpt-4o","provider":"openai","prompt_tokens":1200,)"
                                R"("completion_tokens":300,"total_tokens":1500,"cost_usd":0.0125,)"
                                R"("timestamp":"2023-11-15T12:00:00.250Z","session_id":"sess-1"})");
  EXPECT_EQ(json::to_pretty(r), read_file("events_cost_record_pretty.json"));
  // As a value the members stand in byte order of their keys.
  EXPECT_EQ(json::to_string(json::to_value(r)),
            R"({"completion_tokens":300,"cost_usd":0.0125,"model":"gpt-4o",)"
            R"("prompt_tokens":1200,"provider":"openai","session_id":"sess-1",)"
            R"("timestamp":"2023-11-15T12:00:00.250Z","total_tokens":1500})");
  EXPECT_EQ(json::from_str<LlmCostRecord>(json::to_string(r)), r);
  EXPECT_EQ(json::from_str<LlmCostRecord>(json::to_pretty(r)), r);
  EXPECT_EQ(json::from_value<LlmCostRecord>(json::to_value(r)), r);
}

TEST(LlmCostRecordJson, AbsentAndNonFiniteValuesAreNull) {
  struct Case {
    const char* name;
    std::optional<double> cost;
    std::optional<std::string> session;
    const char* tail;  // the text from "cost_usd" on
    std::optional<double> read_back;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Absent, NaN and negative infinite costs are written as null and read back as nullopt. Zero is
  // written as "0.0". 0.1 + 0.2 is written with the 17 digits that read back to the same double. A
  // whole-second timestamp has no fraction.
  const Case cases[] = {
      {"no cost, no session", std::nullopt, std::nullopt,
       R"("cost_usd":null,"timestamp":"2023-11-15T12:00:00Z","session_id":null})", std::nullopt},
      {"zero cost", 0.0, "s",
       R"("cost_usd":0.0,"timestamp":"2023-11-15T12:00:00Z","session_id":"s"})", 0.0},
      {"NaN cost", nan, "s",
       R"("cost_usd":null,"timestamp":"2023-11-15T12:00:00Z","session_id":"s"})", std::nullopt},
      {"infinite cost", -inf, "s",
       R"("cost_usd":null,"timestamp":"2023-11-15T12:00:00Z","session_id":"s"})", std::nullopt},
      {"shortest digits", 0.1 + 0.2, "s",
       R"("cost_usd":0.30000000000000004,"timestamp":"2023-11-15T12:00:00Z","session_id":"s"})",
       0.1 + 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LlmCostRecord r;
    r.model = "m";
    r.provider = "p";
    r.timestamp = noon();
    r.cost_usd = c.cost;
    r.session_id = c.session;
    std::string text = json::to_string(r);
    EXPECT_EQ(text, std::string(R"({"model":"m","provider":"p","prompt_tokens":0,)"
                                R"("completion_tokens":0,"total_tokens":0,)") +
                        c.tail);
    auto back = json::from_str<LlmCostRecord>(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->cost_usd, c.read_back);
    EXPECT_EQ(back->session_id, c.session);
    // Eight keys, also as a value.
    EXPECT_EQ(json::to_value(r).size(), 8u);
  }
}

TEST(LlmCostRecordJson, TimestampFractions) {
  struct Case {
    nanoseconds after_noon;
    const char* text;
  };
  // The fraction takes 3, 6 or 9 digits, whichever holds it exactly: 250 ms gives ".250", 1000 ns
  // gives ".000001" and 5 ns gives ".000000005". Zero has no fraction.
  const Case cases[] = {
      {nanoseconds(0), "2023-11-15T12:00:00Z"},
      {milliseconds(250), "2023-11-15T12:00:00.250Z"},
      {nanoseconds(1000), "2023-11-15T12:00:00.000001Z"},
      {nanoseconds(5), "2023-11-15T12:00:00.000000005Z"},
      {milliseconds(120), "2023-11-15T12:00:00.120Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LlmCostRecord r = sample_cost();
    r.timestamp = noon() + c.after_noon;
    json::Value v = json::to_value(r);
    EXPECT_EQ(v["timestamp"], json::Value(c.text));
    // Reading the Value back gives the same instant, nanoseconds included.
    EXPECT_EQ(json::from_value<LlmCostRecord>(v)->timestamp, r.timestamp);
  }
}

TEST(LlmCostRecordJson, Reading) {
  const std::string head = R"({"model":"m","provider":"p","prompt_tokens":1,)"
                           R"("completion_tokens":2,"total_tokens":3,)";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // Every successful case denotes the same instant, with no cost and no session: optional keys may
  // be missing, unknown keys are skipped, an offset is converted to UTC, and the array form must
  // have all eight elements. Each error is reported where reading stopped, such as the closing
  // brace for a missing key.
  const Case cases[] = {
      {"optional keys missing", head + R"("timestamp":"2024-01-01T00:00:00Z"})", ""},
      {"unknown keys skipped",
       head + R"("timestamp":"2024-01-01T00:00:00Z","extra":{"a":[1]},"z":null})", ""},
      {"offset converted to UTC", head + R"("timestamp":"2024-01-01T02:00:00+02:00"})", ""},
      {"missing timestamp", head + R"("cost_usd":1.5})",
       "missing field `timestamp` at line 1 column 100"},
      {"missing model", R"({"provider":"p"})", "missing field `model` at line 1 column 16"},
      {"duplicate key", R"({"model":"m","model":"n"})",
       "duplicate field `model` at line 1 column 20"},
      {"wrong type", R"({"model":"m","provider":"p","prompt_tokens":"1"})",
       "invalid type: string \"1\", expected u64 at line 1 column 47"},
      {"negative count", R"({"model":"m","provider":"p","prompt_tokens":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 46"},
      {"cost not a number", head + R"("cost_usd":"free"})",
       "invalid type: string \"free\", expected f64 at line 1 column 102"},
      {"timestamp not a date-time", head + R"("timestamp":"yesterday"})",
       "input contains invalid characters at line 1 column 108"},
      {"timestamp not a string", head + R"("timestamp":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line "
       "1 column 98"},
      {"not an object", R"("cost")",
       "invalid type: string \"cost\", expected struct LlmCostRecord at line 1 column 6"},
      {"array form", R"(["m","p",1,2,3,null,"2024-01-01T00:00:00Z",null])", ""},
      {"array form too short", R"(["m","p",1,2,3,null,"2024-01-01T00:00:00Z"])",
       "invalid length 7, expected struct LlmCostRecord with 8 elements at line 1 column 43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_str<LlmCostRecord>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->timestamp, time::from_unix_seconds(1'704'067'200));  // 2024-01-01T00:00:00Z
      EXPECT_EQ(r->cost_usd, std::nullopt);
      EXPECT_EQ(r->session_id, std::nullopt);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(LlmCostRecordJson, ReadingAListStopsAtTheFirstBadElement) {
  const std::string good = json::to_string(sample_cost());
  auto two = json::from_str<std::vector<LlmCostRecord>>("[" + good + "," + good + "]");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  // The second element fails on its first key, so reading the list stops there.
  auto bad = json::from_str<std::vector<LlmCostRecord>>("[" + good + ",{\"model\":1}]");
  ASSERT_FALSE(bad.has_value());
  // message holds the text without the position that to_string adds.
  EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace ovrin::code
