/*
 * Tests the HCL-to-JSON conversion by parsing HCL text and comparing the result with the value of
 * an expected JSON text. convert parses with the HCL parser and converts with a fake environment,
 * and json_of parses the expectation. expect_bodies compares both the serialized texts and the
 * values themselves. The log tests capture events to check which env() and function problems are
 * warnings and which are debug messages, and that good calls log nothing.
 */
#include "core/config/hcl_value.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/config/config_test_support.hpp"
#include "platform/hcl/parser.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {
namespace {

using json::Value;

using config_testing::fake_env;

// A parse failure is recorded and yields null, so the case then also fails its comparison instead
// of reading an empty result.
Value convert(std::string_view hcl_text, const EnvLookup& env = fake_env({})) {
  auto body = hcl::parse(hcl_text);
  EXPECT_TRUE(body) << hcl_text << "\n" << (body ? "" : body.error().to_string());
  if (!body) return Value();
  return hcl_body_to_value(*body, false, env);
}

Value json_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(SnakeToCamel, ConvertsEachRunOfUnderscores) {
  // Each run of underscores upper-cases just the next character, and existing capitals stay, so
  // "ALL_CAPS" only loses its underscore. Characters with no upper case, such as "-" and "2", pass
  // through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"default_model", "defaultModel"},
      {"mcp_servers", "mcpServers"},
      {"max_tool_rounds", "maxToolRounds"},
      {"defaultModel", "defaultModel"},
      {"a__b", "aB"},
      {"_x", "X"},
      {"x_", "x"},
      {"ALL_CAPS", "ALLCAPS"},
      {"X-Api-Key", "X-Api-Key"},
      {"api_key_2", "apiKey2"},
      {"a_é", "aÉ"},
      {"straße_ß", "straßeSS"},  // full upper-casing may give two characters
      {"___", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(snake_to_camel(in), want) << in;
}

struct BodyCase {
  const char* hcl;
  const char* json;
};

void expect_bodies(const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    // The serialized comparison gives a readable failure message; the value comparison on the next
    // line is the stricter one.
    EXPECT_EQ(json::to_string(convert(c.hcl)), json::to_string(json_of(c.json))) << c.hcl;
    EXPECT_EQ(convert(c.hcl), json_of(c.json)) << c.hcl;  // kinds too: 1 differs from 1.0
  }
}

TEST(HclBodyToValue, KeysAndMerging) {
  // In the third and fourth cases, snake_to_camel runs before insertion, so both spellings land on
  // "defaultModel" and source order alone decides. In the memory case, the block pass runs after
  // every attribute.
  expect_bodies({
      {"", "{}"},
      {R"(default_model = "a/b")", R"({"defaultModel":"a/b"})"},
      // Both spellings land on one key; the later attribute wins without an error.
      {"default_model = \"a/b\"\ndefaultModel = \"c/d\"", R"({"defaultModel":"c/d"})"},
      {"defaultModel = \"c/d\"\ndefault_model = \"a/b\"", R"({"defaultModel":"a/b"})"},
      // A block replaces an attribute of its key even when the attribute comes later.
      {"memory { max_short_term = 5 }\nmemory = { max_short_term = 7 }",
       R"({"memory":{"maxShortTerm":5}})"},
      // Object keys stay as written, block attribute names are converted.
      {"memory = { max_short_term = 7 }", R"({"memory":{"max_short_term":7}})"},
      // Repeated ordinary blocks do not merge: the last one wins.
      {"search { timeout = 1 }\nsearch { engine_x = 2 }", R"({"search":{"engineX":2}})"},
      // Labels are ignored.
      {R"(providers "openai" { api_key = "k" })", R"({"providers":[{"apiKey":"k"}]})"},
      // List blocks keep source order after the elements of a list attribute.
      {"providers { name = \"a\" }\nproviders = [{ name = \"x\" }]\nproviders { name = \"b\" }",
       R"({"providers":[{"name":"x"},{"name":"a"},{"name":"b"}]})"},
      // A list block meeting a non-list value is dropped.
      {"providers = {}\nproviders { name = \"a\" }", R"({"providers":{}})"},
      {"providers = \"none\"\nproviders { name = \"a\" }", R"({"providers":"none"})"},
      {"mcp_servers { name = \"a\" }\nmcp_servers { name = \"b\" }",
       R"({"mcpServers":[{"name":"a"},{"name":"b"}]})"},
      // Only the spelling as written makes a list block.
      {"mcpServers { name = \"a\" }", R"({"mcpServers":{"name":"a"}})"},
      {"Providers { name = \"a\" }", R"({"Providers":{"name":"a"}})"},
      {"providers {\n name = \"p\"\n models { id = \"m1\" }\n models { id = \"m2\" }\n}",
       R"({"providers":[{"name":"p","models":[{"id":"m1"},{"id":"m2"}]}]})"},
  });
}

TEST(HclBodyToValue, EnvAndHeadersBlocksKeepTheirNames) {
  expect_bodies({
      {"env { MY_TOKEN = \"t\" }", R"({"env":{"MY_TOKEN":"t"}})"},
      {"MY_TOKEN = \"t\"", R"({"MYTOKEN":"t"})"},
      {"headers { X_Custom = \"1\" }", R"({"headers":{"X_Custom":"1"}})"},
      {"block { my_var = 1 }", R"({"block":{"myVar":1}})"},
      // The switch covers the env block's own body only: a block inside keeps its name but
      // converts its attributes.
      {"env {\n A_B = 1\n inner_block { c_d = 2 }\n}",
       R"({"env":{"A_B":1,"inner_block":{"cD":2}}})"},
      {"env {\n headers { X_Y = 1 }\n}", R"({"env":{"headers":{"X_Y":1}}})"},
      {"mcp_servers {\n name = \"s\"\n env { API_KEY = \"v\" }\n}",
       R"({"mcpServers":[{"name":"s","env":{"API_KEY":"v"}}]})"},
      {"env = { MY_API_KEY = \"v\" }", R"({"env":{"MY_API_KEY":"v"}})"},
  });
}

TEST(HclExprToValue, LiteralsAndUnevaluatedExpressions) {
  // The number boundaries trace number_value. The int64 minimum and the uint64 maximum stay
  // integers, one step beyond either becomes a double, 8192.0 stays a double, and 1e400 overflows
  // to infinity and becomes null.
  expect_bodies({
      {"a = null\nb = true\nc = false", R"({"a":null,"b":true,"c":false})"},
      {"n = 0", R"({"n":0})"},
      {"n = -5", R"({"n":-5})"},
      {"n = -9223372036854775808", R"({"n":-9223372036854775808})"},
      {"n = 18446744073709551615", R"({"n":18446744073709551615})"},
      {"n = 18446744073709551616", R"({"n":1.8446744073709552e19})"},
      {"n = -9223372036854775809", R"({"n":-9.223372036854776e18})"},
      {"n = 2.5", R"({"n":2.5})"},
      {"n = 8192.0", R"({"n":8192.0})"},
      {"n = 1e400", R"({"n":null})"},
      {"t = [1, \"two\", [null]]", R"({"t":[1,"two",[null]]})"},
      {"o = { a = 1, \"b c\" = 2, a = 3 }", R"({"o":{"a":3,"b c":2}})"},
      {"s = \"tab\\there\"", R"({"s":"tab\there"})"},
      // Templates stay as their raw text.
      {"s = \"key-${env(\"HOME\")}\"", R"({"s":"key-${env(\"HOME\")}"})"},
      {"s = <<EOT\nline one\n  two\nEOT\n", R"({"s":"line one\n  two\n"})"},
      // Other expressions are not evaluated: their HCL text stands in.
      {"storage_backend = file", R"({"storageBackend":"file"})"},
      {"v = a.b", R"({"v":"a.b"})"},
      {"v = 1 + 2", R"({"v":"1 + 2"})"},
      {"v = x ? 1 : 2", R"({"v":"x ? 1 : 2"})"},
      {"v = -x", R"({"v":"-x"})"},
      {"v = (1)", R"j({"v":"(1)"})j"},
      {"v = a[0]", R"({"v":"a[0]"})"},
  });
}

// A function name is matched exactly, so Env() is an unsupported function rather than env(), and
// every argument is dropped from the result.
TEST(HclExprToValue, OtherFunctionsBecomeTheirNameWithAWarning) {
  log::CaptureSink logs("trace");
  expect_bodies({
      {"v = upper(\"x\")", R"j({"v":"upper()"})j"},
      {"v = concat([1], [2])", R"j({"v":"concat()"})j"},
      {"v = Env(\"HOME\")", R"j({"v":"Env()"})j"},
  });
  // Every captured event must be a warning under the configuration target.
  std::vector<std::string> messages;
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "ovrin_code_core::config");
    messages.push_back(e.message);
  }
  // expect_bodies converts each text twice.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "Unsupported HCL function: upper()", "Unsupported HCL function: upper()",
                "Unsupported HCL function: concat()", "Unsupported HCL function: concat()",
                "Unsupported HCL function: Env()", "Unsupported HCL function: Env()"}));
}

TEST(HclExprToValue, EnvCalls) {
  const EnvLookup env = fake_env(
      {{"SET", "value"}, {"EMPTY", ""}, {"SECOND", "2"}, {"BAD", std::string("\xff\xfe", 2)}});
  // level is checked only when message is set; a case with no message expects no event at all.
  struct Case {
    const char* expr;
    Value want;
    log::Level level;
    const char* message;  // nullptr: no event
  };
  // An empty value stays "" and differs from the null of an unset variable. A namespaced call is
  // still handled as env(), and a second argument changes nothing. Unset and non-UTF-8 values
  // share one debug message.
  const std::vector<Case> cases = {
      {"env(\"SET\")", Value("value"), log::Level::Warn, nullptr},
      {"env(\"EMPTY\")", Value(""), log::Level::Warn, nullptr},
      {"env(\"SET\", \"SECOND\")", Value("value"), log::Level::Warn, nullptr},
      {"ns::env(\"SET\")", Value("value"), log::Level::Warn, nullptr},
      {"env(\"UNSET\")", Value(), log::Level::Debug, "env(\"UNSET\") is not set, returning null"},
      {"env(\"BAD\")", Value(), log::Level::Debug, "env(\"BAD\") is not set, returning null"},
      {"env()", Value(), log::Level::Warn, "env() called with no arguments"},
      {"env(42)", Value(), log::Level::Warn, "env() expects a string argument, got: 42"},
      {"env(NAME)", Value(), log::Level::Warn, "env() expects a string argument, got: NAME"},
      {"env(\"${x}\")", Value(), log::Level::Warn,
       "env() expects a string argument, got: \"${x}\""},
      {"env(env(\"SET\"))", Value(), log::Level::Warn,
       "env() expects a string argument, got: env(\"SET\")"},
  };
  for (const auto& c : cases) {
    // A new sink for each case, so each case's events are counted on their own.
    log::CaptureSink logs("trace");
    Value got = convert(std::string("v = ") + c.expr, env);
    EXPECT_EQ(got, Value::object({{"v", c.want}})) << c.expr;
    auto events = logs.events();
    if (c.message == nullptr) {
      EXPECT_TRUE(events.empty()) << c.expr;
      continue;
    }
    // Exactly one event, because convert runs once here, unlike in expect_bodies.
    ASSERT_EQ(events.size(), 1u) << c.expr;
    EXPECT_EQ(events[0].level, c.level) << c.expr;
    EXPECT_EQ(events[0].target, "ovrin_code_core::config");
    EXPECT_EQ(events[0].message, c.message);
  }
}

// setenv and unsetenv change the live process environment, which the default lookup reads on every
// call. The same parsed body therefore converts first to the value and then to null.
TEST(HclExprToValue, EnvInsideNestedValuesAndTheProcessEnvironment) {
  EXPECT_EQ(convert("p { k = [env(\"A\"), { x = env(\"A\") }] }", fake_env({{"A", "1"}})),
            json_of(R"({"p":{"k":["1",{"x":"1"}]}})"));
  // The default lookup reads the live environment.
  ASSERT_EQ(setenv("OVRIN_CONFIG_TEST_VAR", "live", 1), 0);
  auto body = hcl::parse("v = env(\"OVRIN_CONFIG_TEST_VAR\")");
  ASSERT_TRUE(body);
  // With no lookup passed, hcl_body_to_value uses process_environment().
  EXPECT_EQ(hcl_body_to_value(*body), json_of(R"({"v":"live"})"));
  unsetenv("OVRIN_CONFIG_TEST_VAR");
  EXPECT_EQ(hcl_body_to_value(*body), json_of(R"({"v":null})"));
}

}  // namespace
}  // namespace ovrin::code
