/*
 * Checks the shared wire helpers with table cases: base-URL trimming, tool-argument reading of
 * valid, blank and malformed text together with the warnings it logs, temperature widening, and
 * the JSON forms of a tool definition.
 */
#include "core/records/wire_common.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/records/wire_test_support.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

using wire_testing::parse;

TEST(NormalizeLlmBaseUrl, CutsTrailingSlashesAndVersions) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Trimming works inward from the end only, so "/v1/chat" keeps its version, and an input of only
  // slashes or only "/v1" ends as an empty string.
  const Case cases[] = {
      {"https://h.test/v1/", "https://h.test"},
      {"https://h.test/v1/v1", "https://h.test"},
      {"https://h.test/v1//", "https://h.test"},
      {"https://h.test/v1/v1/", "https://h.test"},
      {"https://h.test/api/v1", "https://h.test/api"},
      {"https://h.test///", "https://h.test"},
      {"https://h.test", "https://h.test"},
      // Only an exact, final "/v1" goes.
      {"https://h.test/v1beta", "https://h.test/v1beta"},
      {"https://h.test/V1", "https://h.test/V1"},
      {"https://h.test/v1/chat", "https://h.test/v1/chat"},
      {"/v1", ""},
      {"", ""},
      {"///", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_llm_base_url(c.in), c.out) << c.in;
}

TEST(ParseToolArguments, TakesAnyJsonValueAndBlankAsEmptyObject) {
  struct Case {
    const char* text;
    const char* value;
  };
  // Any top-level JSON value is accepted, not just objects; object keys come back sorted in the
  // written text.
  const Case cases[] = {
      {"", "{}"},
      {" \t\n ", "{}"},
      {"\xE3\x80\x80", "{}"},  // U+3000 is white space too
      {R"({"path":"a","limit":2})", R"({"limit":2,"path":"a"})"},
      {"[1,2]", "[1,2]"},
      {"5", "5"},
      {"null", "null"},
      {R"( "text" )", R"("text")"},
  };
  // Captures warnings so the test can show that none of these inputs logs one.
  log::CaptureSink logs("warn");
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_string(parse_tool_arguments("read", c.text)), c.value) << c.text;
  }
  EXPECT_TRUE(logs.events().empty());
}

TEST(ParseToolArguments, MalformedTextGivesParseErrorObjectAndOneWarning) {
  log::CaptureSink logs("warn");
  std::string raw = R"({"path": "a", )";
  json::Value v = parse_tool_arguments("read", raw);

  const std::string reason = "EOF while parsing a value at line 1 column 14";
  EXPECT_EQ(v, json::Value::object({{"__parse_error", "Malformed tool arguments: " + reason +
                                                          ". Raw input: " + raw}}));
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "ovrin_code_core::llm::openai");
  EXPECT_EQ(events[0].message, "Failed to parse tool arguments JSON for tool 'read': " + reason);
}

TEST(ParseToolArguments, TrailingTextIsMalformed) {
  log::CaptureSink logs("warn");
  // A complete value followed by more text is rejected; column 4 is where the second "{" starts.
  json::Value v = parse_tool_arguments("f", "{} {}");
  ASSERT_TRUE(v.contains("__parse_error"));
  EXPECT_EQ(v["__parse_error"].as_string(),
            "Malformed tool arguments: trailing characters at line 1 column 4. Raw input: {} {}");
  EXPECT_EQ(logs.events().size(), 1u);
}

TEST(TemperatureValue, WidensTheThirtyTwoBitValue) {
  struct Case {
    float t;
    const char* text;
  };
  // 0.5, 1.0 and 0.0 are exact in binary and stay short; 0.7f and 0.2f show the float's binary
  // error once widened, and whole numbers are written with ".0".
  const Case cases[] = {
      {0.7f, "0.699999988079071"},
      {0.2f, "0.20000000298023224"},
      {0.5f, "0.5"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_string(temperature_value(c.t)), c.text) << c.t;
}

TEST(ToolDefinition, JsonForms) {
  ToolDefinition t{"read", "Read a file", parse(R"({"type":"object","required":["path"]})")};
  EXPECT_EQ(json::to_string(t),
            R"({"name":"read","description":"Read a file","parameters":{"required":["path"],"type":"object"}})");
  // to_value sorts keys, including those inside parameters; direct writing keeps the declared
  // field order.
  EXPECT_EQ(json::to_string(json::to_value(t)),
            R"({"description":"Read a file","name":"read","parameters":{"required":["path"],"type":"object"}})");
  // The pretty text reads back to an equal definition; entry_texts is not written and always
  // compares equal.
  auto back = json::from_str<ToolDefinition>(json::to_pretty(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // parameters has no default, so leaving it out fails at column 30, the closing brace.
  EXPECT_EQ(wire_testing::read_error<ToolDefinition>(R"({"name":"x","description":"d"})"),
            "missing field `parameters` at line 1 column 30");
}

}  // namespace
}  // namespace ovrin::code
