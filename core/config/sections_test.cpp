// Reading the configuration sections (memory, search, parser, agentic tools, queue, MCP
// servers) and the tool-call parameters from value trees, as the loader hands them over.
#include "core/config/memory_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/config/parser_config.hpp"
#include "core/config/search_config.hpp"
#include "core/config/tool_params.hpp"
#include "core/records/mcp.hpp"
#include "core/records/mcp_config.hpp"
#include "core/records/settings.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

// One value tree, given as JSON text, and what reading it gives: the record written back in
// compact form, or "error: " and the reading error.
struct Case {
  Case(std::string_view in, std::string_view out) : input(in), expected(out) {}
  std::string input;
  std::string expected;
};

template <class T>
std::string outcome(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return "bad test input: " + tree.error().to_string();
  auto read = json::from_value<T>(*tree);
  if (!read) return "error: " + read.error().to_string();
  return json::to_string(*read);
}

template <class T>
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome<T>(c.input), c.expected);
  }
}

// --- Memory ---

constexpr std::string_view kRelevanceDefaults =
    R"({"decayDays":30.0,"importanceWeight":0.7,"recencyWeight":0.3})";

std::string memory(std::string_view relevance, std::string_view rest) {
  return R"({"relevance":)" + std::string(relevance) + "," + std::string(rest) + "}";
}

TEST(MemoryConfigReading, DefaultsKindsAndForms) {
  const std::string defaults = memory(
      kRelevanceDefaults,
      R"("maxShortTerm":100,"maxWorking":10,"prunePolicy":null,"pruneIntervalSecs":3600)");
  const std::string with_policy =
      memory(kRelevanceDefaults,
             R"("maxShortTerm":100,"maxWorking":10,)"
             R"("prunePolicy":{"maxAgeDays":30,"minImportanceToKeep":1.0,"maxItems":0},)"
             R"("pruneIntervalSecs":3600)");
  const std::vector<Case> cases = {
      {"{}", defaults},
      {"[]", defaults},
      {R"({"prunePolicy":null})", defaults},
      {R"({"max_short_term":5})", defaults},  // snake_case inside braces is an unknown key
      {R"({"prunePolicy":{"maxAgeDays":30,"minImportanceToKeep":1,"surplus":[1]}})", with_policy},
      {R"({"relevance":{"decayDays":14},"maxShortTerm":18446744073709551615})",
       memory(R"({"decayDays":14.0,"importanceWeight":0.7,"recencyWeight":0.3})",
              R"("maxShortTerm":18446744073709551615,"maxWorking":10,"prunePolicy":null,)"
              R"("pruneIntervalSecs":3600)")},
      {"[[],200]", memory(kRelevanceDefaults, R"("maxShortTerm":200,"maxWorking":10,)"
                                              R"("prunePolicy":null,"pruneIntervalSecs":3600)")},
      {R"([[1.5],1,2,[7],60])",
       memory(R"({"decayDays":1.5,"importanceWeight":0.7,"recencyWeight":0.3})",
              R"("maxShortTerm":1,"maxWorking":2,)"
              R"("prunePolicy":{"maxAgeDays":7,"minImportanceToKeep":0.5,"maxItems":0},)"
              R"("pruneIntervalSecs":60)")},
      {"[200]", "error: invalid type: integer `200`, expected struct RelevanceConfig"},
      {"[[],1,2,null,5,6]", "error: invalid length 6, expected fewer elements in array"},
      {"5", "error: invalid type: integer `5`, expected struct MemoryConfig"},
      {"null", "error: invalid type: null, expected struct MemoryConfig"},
      {R"({"relevance":null})", "error: invalid type: null, expected struct RelevanceConfig"},
      {R"({"relevance":"x"})",
       "error: invalid type: string \"x\", expected struct RelevanceConfig"},
      {R"({"relevance":{"recencyWeight":"high"}})",
       "error: invalid type: string \"high\", expected f32"},
      {R"({"maxShortTerm":-1})", "error: invalid value: integer `-1`, expected usize"},
      {R"({"maxShortTerm":100.5})", "error: invalid type: floating point `100.5`, expected usize"},
      {R"({"maxWorking":null})", "error: invalid type: null, expected usize"},
      {R"({"pruneIntervalSecs":3600.0})",
       "error: invalid type: floating point `3600.0`, expected u64"},
      {R"({"prunePolicy":{"maxAgeDays":4294967296}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"prunePolicy":{"maxItems":-2}})", "error: invalid value: integer `-2`, expected usize"},
      {R"({"prunePolicy":[1,2,3,4]})", "error: invalid length 4, expected fewer elements in array"},
      {R"({"prunePolicy":"daily"})",
       "error: invalid type: string \"daily\", expected struct PrunePolicy"},
  };
  run_cases<MemoryConfig>(cases);
}

TEST(MemoryConfigReading, WeightsAreRoundedToSinglePrecision) {
  auto read =
      json::from_value<MemoryConfig>(*json::parse(R"({"relevance":{"importanceWeight":0.7}})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->relevance.importance_weight, 0.7F);
  EXPECT_NE(static_cast<double>(read->relevance.importance_weight), 0.7);
}

// A zero interval is refused wherever the section is read: alone, nested, from text.
TEST(MemoryConfigReading, ZeroPruneIntervalIsRefused) {
  const std::string message =
      "invalid value: integer `0`, expected pruneIntervalSecs of at least 1 second";
  EXPECT_EQ(outcome<MemoryConfig>(R"({"pruneIntervalSecs":0})"), "error: " + message);
  EXPECT_EQ(outcome<MemoryConfig>(R"([[],1,1,{},0])"), "error: " + message);
  EXPECT_EQ(outcome<std::optional<MemoryConfig>>(R"({"pruneIntervalSecs":0})"),
            "error: " + message);
  auto text = json::from_str<MemoryConfig>(R"({"prunePolicy":{},"pruneIntervalSecs":0})");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, message);
  EXPECT_TRUE(json::from_str<MemoryConfig>(R"({"pruneIntervalSecs":1})"));
}

// --- Search ---

TEST(SearchConfigReading, DefaultsKindsAndForms) {
  const std::vector<Case> cases = {
      {"{}", R"({"timeout":10,"health":null,"engine":{}})"},
      {"[]", R"({"timeout":10,"health":null,"engine":{}})"},
      {"[30]", R"({"timeout":30,"health":null,"engine":{}})"},
      {R"({"health":{}})",
       R"({"timeout":10,"health":{"maxFailures":3,"suspendSeconds":60},"engine":{}})"},
      {R"({"health":[5]})",
       R"({"timeout":10,"health":{"maxFailures":5,"suspendSeconds":60},"engine":{}})"},
      {R"({"health":{"max_failures":9}})",
       R"({"timeout":10,"health":{"maxFailures":3,"suspendSeconds":60},"engine":{}})"},
      {R"({"health":null,"timeout":120})", R"({"timeout":120,"health":null,"engine":{}})"},
      {R"({"engine":{"brave":{"weight":2},"ddg":{"enabled":false,"timeout":5}}})",
       R"({"timeout":10,"health":null,"engine":{"brave":{"enabled":true,"weight":2.0,)"
       R"("timeout":null},"ddg":{"enabled":false,"weight":1.0,"timeout":5}}})"},
      {R"({"engine":{"ddg":[false,0.5,null]}})",
       R"({"timeout":10,"health":null,)"
       R"("engine":{"ddg":{"enabled":false,"weight":0.5,"timeout":null}}})"},
      {R"({"engine":{"ddg":[false,0.5]}})",
       "error: invalid length 2, expected struct SearchEngineConfig with 3 elements"},
      {R"({"engine":{"ddg":[]}})",
       "error: invalid length 2, expected struct SearchEngineConfig with 3 elements"},
      {R"({"engine":{"ddg":[true,1,null,4]}})",
       "error: invalid length 4, expected fewer elements in array"},
      // A labelled engine block loses its label: the entry's own keys stand in the map.
      {R"({"engine":{"enabled":false}})",
       "error: invalid type: boolean `false`, expected struct SearchEngineConfig"},
      {R"({"engine":{"ddg":{"enabled":1}}})",
       "error: invalid type: integer `1`, expected a boolean"},
      {R"({"engine":{"ddg":{"weight":"heavy"}}})",
       "error: invalid type: string \"heavy\", expected f64"},
      {R"({"engine":null})", "error: invalid type: null, expected a map"},
      {"[10,null,null]", "error: invalid type: null, expected a map"},
      {"[30,null,{},1]", "error: invalid length 4, expected fewer elements in array"},
      {R"({"timeout":10.5})", "error: invalid type: floating point `10.5`, expected u64"},
      {R"({"timeout":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"timeout":null})", "error: invalid type: null, expected u64"},
      {R"({"health":{"maxFailures":4294967296}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"health":{"suspendSeconds":1e3}})",
       "error: invalid type: floating point `1000.0`, expected u64"},
      {R"("fast")", "error: invalid type: string \"fast\", expected struct SearchConfig"},
  };
  run_cases<SearchConfig>(cases);
}

TEST(SearchConfigReading, SectionWithoutEnginesKeepsTheDefaultEngines) {
  struct EngineCase {
    std::string_view input;
    std::string_view engines;
    std::vector<std::pair<std::string_view, bool>> enabled;
  };
  const std::vector<EngineCase> cases = {
      {"{}", kDefaultSearchEngines, {{"ddg", true}, {"wiki", true}}},
      {R"({"engine":{}})", "ddg,wiki", {{"brave", true}}},
      {R"({"engine":{"wiki":{},"brave":{"enabled":false}}})", "brave,wiki",
       {{"brave", false}, {"wiki", true}, {"ddg", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = json::from_value<SearchConfig>(*json::parse(c.input));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->default_engines(), c.engines);
    for (const auto& [name, on] : c.enabled) EXPECT_EQ(read->engine_enabled(name), on) << name;
  }
}

// --- Parser and agentic tools ---

TEST(ParserConfigReading, DefaultParserAndOcr) {
  constexpr std::string_view kOcrOn =
      R"({"enabled":true,"model":null,"prompt":null,"maxImages":8,"dpi":144})";
  const std::vector<Case> cases = {
      {"{}", R"({"enabled":true,"maxFileSizeMb":50,"ocr":null})"},
      {"[]", R"({"enabled":true,"maxFileSizeMb":50,"ocr":null})"},
      {R"({"max_file_size_mb":1})", R"({"enabled":true,"maxFileSizeMb":50,"ocr":null})"},
      {R"({"maxFileSizeMb":1,"ocr":null})", R"({"enabled":true,"maxFileSizeMb":1,"ocr":null})"},
      {R"({"ocr":{}})", R"({"enabled":true,"maxFileSizeMb":50,"ocr":)" + std::string(kOcrOn) + "}"},
      {R"({"ocr":[true,null,"read it"]})",
       R"({"enabled":true,"maxFileSizeMb":50,"ocr":{"enabled":true,"model":null,)"
       R"("prompt":"read it","maxImages":8,"dpi":144}})"},
      {R"({"ocr":{"enabled":false,"model":"m","dpi":0}})",
       R"({"enabled":true,"maxFileSizeMb":50,"ocr":{"enabled":false,"model":"m",)"
       R"("prompt":null,"maxImages":8,"dpi":0}})"},
      {R"({"ocr":{"dpi":4294967296}})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"ocr":{"maxImages":8.0}})", "error: invalid type: floating point `8.0`, expected u64"},
      {R"({"ocr":{"model":5}})", "error: invalid type: integer `5`, expected a string"},
      {R"({"ocr":"tesseract"})",
       "error: invalid type: string \"tesseract\", expected struct DefaultParserOcrConfig"},
      {R"({"enabled":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"([true,1,null,4])", "error: invalid length 4, expected fewer elements in array"},
      {"true", "error: invalid type: boolean `true`, expected struct DefaultParserConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome<DefaultParserConfig>(c.input), c.expected);
  }
}

TEST(ParserConfigReading, SizeLimitInBytes) {
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {50, 52'428'800}, {1, 1'048'576}, {0, 0}, {17'592'186'044'415, 18'446'744'073'708'503'040u},
      {17'592'186'044'416, UINT64_MAX}};
  for (auto [mb, bytes] : cases) {
    DefaultParserConfig c;
    c.max_file_size_mb = mb;
    EXPECT_EQ(c.max_file_size_bytes(), bytes) << mb;
  }
}

TEST(ParserConfigReading, AgenticTools) {
  run_cases<AgenticSearchConfig>({
      {"{}", R"({"enabled":true,"defaultMode":"fast","maxResults":10,"contextLines":2})"},
      {R"({"enabled":false})",
       R"({"enabled":false,"defaultMode":"fast","maxResults":10,"contextLines":2})"},
      {R"(["thorough"])", "error: invalid type: string \"thorough\", expected a boolean"},
      {R"([true,"thorough",3])",
       R"({"enabled":true,"defaultMode":"thorough","maxResults":3,"contextLines":2})"},
      {R"({"defaultMode":null})", "error: invalid type: null, expected a string"},
      {R"({"maxResults":10.0})", "error: invalid type: floating point `10.0`, expected u64"},
      {R"({"maxResults":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"contextLines":"2"})", "error: invalid type: string \"2\", expected u64"},
      {"[true,\"fast\",1,2,3]", "error: invalid length 5, expected fewer elements in array"},
      {"0", "error: invalid type: integer `0`, expected struct AgenticSearchConfig"},
  });
  run_cases<AgenticParseConfig>({
      {"{}", R"({"enabled":true,"defaultStrategy":"auto","maxChars":8000})"},
      {R"({"maxChars":20000})", R"({"enabled":true,"defaultStrategy":"auto","maxChars":20000})"},
      {R"({"max_chars":5,"defaultStrategy":"tabular"})",
       R"({"enabled":true,"defaultStrategy":"tabular","maxChars":8000})"},
      {R"({"defaultStrategy":null})", "error: invalid type: null, expected a string"},
      {R"({"enabled":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {"[]", R"({"enabled":true,"defaultStrategy":"auto","maxChars":8000})"},
      {"[true,\"auto\",1,2]", "error: invalid length 4, expected fewer elements in array"},
      {"[[]]", "error: invalid type: sequence, expected a boolean"},
      {"{\"maxChars\":{}}", "error: invalid type: map, expected u64"},
      {"\"auto\"", "error: invalid type: string \"auto\", expected struct AgenticParseConfig"},
  });
}

// --- Queue settings from the configuration ---

constexpr std::string_view kQueueFromEmpty =
    R"({"controlMaxConcurrency":4,"queryMaxConcurrency":12,"executeMaxConcurrency":4,)"
    R"("generateMaxConcurrency":2,"laneHandlers":{},"enableDlq":false,"dlqMaxSize":null,)"
    R"("enableMetrics":false,"enableAlerts":false,"defaultTimeoutMs":null,"storagePath":null,)"
    R"("retryPolicy":null,"rateLimit":null,"priorityBoost":null,"pressureThreshold":null,)"
    R"("laneTimeouts":{}})";

// `text` with its one occurrence of `from` replaced.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string queue_with(std::string_view from, std::string_view to) {
  return replaced(std::string(kQueueFromEmpty), from, to);
}

TEST(QueueConfigReading, SessionQueueConfig) {
  const std::vector<Case> cases = {
      {"{}", kQueueFromEmpty},
      {"[]", kQueueFromEmpty},
      {"[8]", queue_with(R"("controlMaxConcurrency":4)", R"("controlMaxConcurrency":8)")},
      {R"({"queryMaxConcurrency":0})",
       queue_with(R"("queryMaxConcurrency":12)", R"("queryMaxConcurrency":0)")},
      {R"({"control_max_concurrency":9})", kQueueFromEmpty},
      {R"({"retryPolicy":null,"dlqMaxSize":null,"storagePath":null})", kQueueFromEmpty},
      {R"({"retryPolicy":{"strategy":"exponential"}})",
       queue_with(R"("retryPolicy":null)",
                  R"("retryPolicy":{"strategy":"exponential","maxRetries":3,)"
                  R"("initialDelayMs":100,"fixedDelayMs":null})")},
      {R"({"rateLimit":["tokens"],"priorityBoost":{"strategy":"deadline","deadlineMs":5}})",
       queue_with(R"("rateLimit":null,"priorityBoost":null)",
                  R"("rateLimit":{"limitType":"tokens","maxOperations":null},)"
                  R"("priorityBoost":{"strategy":"deadline","deadlineMs":5})")},
      {R"({"laneTimeouts":{"Query":5000},"storagePath":""})",
       replaced(queue_with(R"("storagePath":null)", R"("storagePath":"")"),
                R"("laneTimeouts":{})", R"("laneTimeouts":{"Query":5000})")},
      {R"({"laneHandlers":{"Execute":{"mode":"External","timeout_ms":5000}}})",
       queue_with(R"("laneHandlers":{})",
                  R"("laneHandlers":{"Execute":{"mode":"External","timeout_ms":5000}})")},
      {R"({"laneHandlers":{"Control":{"mode":{"Hybrid":null},"timeout_ms":0}}})",
       queue_with(R"("laneHandlers":{})",
                  R"("laneHandlers":{"Control":{"mode":"Hybrid","timeout_ms":0}})")},
      {"[1,1,1,1,{},false,null,false,false,null,null,null,null,null,null,{},0]",
       "error: invalid length 17, expected fewer elements in array"},
      {R"({"retryPolicy":{}})", "error: missing field `strategy`"},
      {R"({"rateLimit":{"maxOperations":1}})", "error: missing field `limitType`"},
      {R"({"priorityBoost":[]})",
       "error: invalid length 0, expected struct PriorityBoostConfig with 2 elements"},
      // Block syntax converts timeout_ms to timeoutMs, which the handler does not know.
      {R"({"laneHandlers":{"Execute":{"mode":"External","timeoutMs":5000}}})",
       "error: missing field `timeout_ms`"},
      {R"({"laneHandlers":{"Execute":["External"]}})",
       "error: invalid length 1, expected struct LaneHandlerConfig with 2 elements"},
      {R"({"laneHandlers":{"execute":{"mode":"External","timeout_ms":1}}})",
       "error: unknown variant `execute`, expected one of `Control`, `Query`, `Execute`, "
       "`Generate`"},
      {R"({"laneHandlers":{"Query":{"mode":"internal","timeout_ms":1}}})",
       "error: unknown variant `internal`, expected one of `Internal`, `External`, `Hybrid`"},
      {R"({"laneHandlers":{"Query":{"mode":{},"timeout_ms":1}}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"laneHandlers":{"Query":{"mode":{"Internal":null,"Hybrid":null},"timeout_ms":1}}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"laneHandlers":{"Query":{"mode":5,"timeout_ms":1}}})",
       "error: invalid type: integer `5`, expected string or map"},
      {R"({"laneHandlers":null})", "error: invalid type: null, expected a map"},
      {R"({"laneTimeouts":[]})", "error: invalid type: sequence, expected a map"},
      {R"({"laneTimeouts":{"Query":-5}})", "error: invalid value: integer `-5`, expected u64"},
      {R"({"controlMaxConcurrency":-1})", "error: invalid value: integer `-1`, expected usize"},
      {R"({"generateMaxConcurrency":null})", "error: invalid type: null, expected usize"},
      {R"({"dlqMaxSize":2.5})", "error: invalid type: floating point `2.5`, expected usize"},
      {R"({"pressureThreshold":-1})", "error: invalid value: integer `-1`, expected usize"},
      {R"({"defaultTimeoutMs":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"enableDlq":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"enableMetrics":null})", "error: invalid type: null, expected a boolean"},
      {R"({"storagePath":5})", "error: invalid type: integer `5`, expected path string"},
      {R"({"retryPolicy":{"strategy":"s","maxRetries":4294967296}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"7", "error: invalid type: integer `7`, expected struct SessionQueueConfig"},
  };
  run_cases<SessionQueueConfig>(cases);
}

TEST(QueueConfigReading, NestedPolicyRecords) {
  run_cases<RetryPolicyConfig>({
      {R"(["s"])", R"({"strategy":"s","maxRetries":3,"initialDelayMs":100,"fixedDelayMs":null})"},
      {"[]", "error: invalid length 0, expected struct RetryPolicyConfig with 4 elements"},
      {R"(["s",1,2,3,4])", "error: invalid length 5, expected fewer elements in array"},
      {R"({"strategy":null})", "error: invalid type: null, expected a string"},
      {"\"fixed\"", "error: invalid type: string \"fixed\", expected struct RetryPolicyConfig"},
  });
  run_cases<RateLimitConfig>({
      {R"({"limitType":"","maxOperations":null})", R"({"limitType":"","maxOperations":null})"},
      {"[]", "error: invalid length 0, expected struct RateLimitConfig with 2 elements"},
  });
  run_cases<LaneHandlerConfig>({
      {"[]", "error: invalid length 0, expected struct LaneHandlerConfig with 2 elements"},
      {R"({})", "error: missing field `mode`"},
      {R"(["Hybrid",0])", R"({"mode":"Hybrid","timeout_ms":0})"},
      {R"(["Hybrid",0,1])", "error: invalid length 3, expected fewer elements in array"},
      {"null", "error: invalid type: null, expected struct LaneHandlerConfig"},
  });
}

// --- MCP servers as the configuration lists them ---

TEST(McpServerEntries, FormsAndErrors) {
  constexpr std::string_view kFs =
      R"({"name":"fs","transport":{"type":"stdio","command":"npx","args":["-y","srv"]},)"
      R"("enabled":true,"env":{},"oauth":null,"tool_timeout_secs":60})";
  const std::string fs_list = "[" + std::string(kFs) + "]";
  auto fs_with = [&](std::string_view from, std::string_view to) {
    return replaced(fs_list, from, to);
  };
  const std::string fs_entry =
      R"("name":"fs","transport":"stdio","command":"npx","args":["-y","srv"])";
  auto entry = [&](std::string_view extra) {
    return "[{" + fs_entry + (extra.empty() ? "" : ",") + std::string(extra) + "}]";
  };
  const std::vector<Case> cases = {
      {entry(""), fs_list},
      {entry(R"("enabled":false,"tool_timeout_secs":30,"toolTimeoutSecs":90)"),
       fs_with(R"("enabled":true,"env":{},"oauth":null,"tool_timeout_secs":60)",
               R"("enabled":false,"env":{},"oauth":null,"tool_timeout_secs":30)")},
      {entry(R"("toolTimeoutSecs":30)"), fs_with(":60}", ":30}")},
      {entry(R"("tool_timeout_secs":-5)"), fs_list},
      {entry(R"("toolTimeoutSecs":2.5)"), fs_list},
      {entry(R"("env":{"HOME":"/h"})"), fs_with(R"("env":{})", R"("env":{"HOME":"/h"})")},
      {R"([{"name":"fs","transport":"stdio","command":"npx","args":"-y"}])",
       fs_with(R"(["-y","srv"])", "[]")},
      {R"([{"name":"w","transport":"streamable_http","url":"http://h/mcp"}])",
       R"([{"name":"w","transport":{"type":"streamable-http","url":"http://h/mcp","headers":{}},)"
       R"("enabled":true,"env":{},"oauth":null,"tool_timeout_secs":60}])"},
      // OAuth from an object value keeps its snake_case keys and is taken.
      {entry(R"("oauth":{"auth_url":"a","token_url":"t","client_id":"c","redirect_uri":"r"})"),
       fs_with(R"("oauth":null)",
               R"("oauth":{"auth_url":"a","token_url":"t","client_id":"c","client_secret":null,)"
               R"("scopes":[],"redirect_uri":"r","access_token":null})")},
      // From a block its keys arrive converted and read as their snake_case names.
      {entry(R"("oauth":{"authUrl":"a","tokenUrl":"t","clientId":"c","redirectUri":"r"})"),
       fs_with(R"("oauth":null)",
               R"("oauth":{"auth_url":"a","token_url":"t","client_id":"c","client_secret":null,)"
               R"("scopes":[],"redirect_uri":"r","access_token":null})")},
      {R"([{"name":"fs","transport":{"type":"stdio","command":"npx","args":"-y"}}])",
       "error: invalid type: string \"-y\", expected a sequence"},
      {R"([{"name":"w","transport":{"type":"streamable_http","url":"u"}}])",
       "error: unknown variant `streamable_http`, expected one of `stdio`, `http`, "
       "`streamable-http`"},
      {R"([{"name":"w","transport":"sse","url":"u"}])",
       "error: unknown variant `sse`, expected one of `stdio`, `http`, `streamable-http`"},
      {R"([{"name":"w","transport":"HTTP","url":"u"}])",
       "error: unknown variant `HTTP`, expected one of `stdio`, `http`, `streamable-http`"},
      {R"([{"name":"w","transport":1}])", "error: transport must be a string or object"},
      {R"([{"command":"npx"}])", "error: missing field `transport`"},
      {R"([{"transport":"stdio","command":"npx"}])", "error: missing field `name`"},
      {R"([{"name":"fs","transport":"stdio","url":"u"}])", "error: missing field `command`"},
      {R"([{"name":"w","transport":"http","url":null}])", "error: missing field `url`"},
      // Values that would otherwise be dropped silently fail naming their key.
      {entry(R"("enabled":null)"), fs_list},
      {entry(R"("enabled":"no")"), "error: `enabled` is not a boolean"},
      {entry(R"("enabled":"false")"), "error: `enabled` is not a boolean"},
      {entry(R"("env":{"PORT":8080})"), "error: `env` value `PORT` is not a string"},
      {entry(R"("env":{"API_TOKEN":null})"), "error: `env` value `API_TOKEN` is not a string"},
      {R"([{"name":"fs","transport":"stdio","command":"npx","args":["-y",1]}])",
       "error: `args` element 1 is not a string"},
      {R"([{"name":"w","transport":"http","url":"u","headers":{"A":"1","X-Port":1}}])",
       "error: `headers` value `X-Port` is not a string"},
      {R"({"name":"fs"})", "error: invalid type: map, expected a sequence"},
      {R"(["fs"])", "error: invalid type: string \"fs\", expected a map"},
  };
  run_cases<std::vector<McpServerConfig>>(cases);
}

TEST(McpServerEntries, DebugTextsHideSecrets) {
  auto read = json::from_value<std::vector<McpServerConfig>>(*json::parse(
      R"([{"name":"s","transport":"http","url":"https://h/mcp?key=k3y-secret",)"
      R"("headers":{"Authorization":"Bearer hdr-secret"},"env":{"TOKEN":"env-secret"},)"
      R"("oauth":{"auth_url":"a","token_url":"t","client_id":"cid","redirect_uri":"r",)"
      R"("client_secret":"oauth-secret","access_token":"tok-secret"}}])"));
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->size(), 1u);
  const std::string shown = debug_string((*read)[0]);
  for (std::string_view secret : {"k3y-secret", "hdr-secret", "env-secret", "oauth-secret",
                                  "tok-secret"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
  }
  EXPECT_NE(shown.find("Authorization"), std::string::npos) << shown;
  EXPECT_NE(shown.find("cid"), std::string::npos) << shown;
}

// OAuth settings that do not read are dropped, and the entry says why for the session to show:
// a missing key by name, never a value (the settings may hold secrets).
TEST(McpServerEntries, UnreadableOAuthSaysWhyWithoutItsValues) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"({"token_url":"t","client_id":"c","client_secret":"oauth-secret","scopes":["a"]})",
       "missing field `auth_url`"},
      {R"({"auth_url":"a","token_url":"t","client_id":"c"})", "missing field `redirect_uri`"},
      {R"({"auth_url":"a","token_url":"t","client_id":"c","redirect_uri":"r",)"
       R"("client_secret":987654321})",
       "a setting of the wrong type"},
      {R"("oauth-secret")", "not a block of settings"},
      {R"({"auth_url":"a","token_url":"t","client_id":"c","redirect_uri":"r"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [oauth, why] : cases) {
    auto read = json::from_value<McpServerConfig>(*json::parse(
        R"({"name":"s","transport":"stdio","command":"c","oauth":)" + std::string(oauth) + "}"));
    ASSERT_TRUE(read) << oauth;
    EXPECT_EQ(read->unreadable_oauth, why) << oauth;
    EXPECT_EQ(read->oauth.has_value(), !why && oauth != "null") << oauth;
  }
}

// --- Tool-call parameters ---

TEST(ToolParamsReading, TaskRunTeamAndParallelTask) {
  constexpr std::string_view kTask =
      R"({"agent":"a","description":"d","prompt":"p","background":false,"max_steps":null,)"
      R"("permissive":false})";
  run_cases<TaskParams>({
      {R"({"agent":"a","description":"d","prompt":"p","extra":[1]})", kTask},
      {R"({"agent":"a","description":"d","prompt":"p","max_steps":null})", kTask},
      {R"(["a","d","p",true,7,true])",
       R"({"agent":"a","description":"d","prompt":"p","background":true,"max_steps":7,)"
       R"("permissive":true})"},
      {R"(["a","d","p",false,null])", kTask},
      {R"({"description":"d","prompt":"p"})", "error: missing field `agent`"},
      {R"({"agent":"a","description":"d","prompt":"p","max_steps":-3})",
       "error: invalid value: integer `-3`, expected usize"},
      {R"({"agent":"a","description":"d","prompt":"p","background":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {R"(["a","d","p"])", "error: invalid length 4, expected struct TaskParams with 6 elements"},
      {R"(["a","d","p",false,null,false,1])",
       "error: invalid length 7, expected fewer elements in array"},
      {"\"run\"", "error: invalid type: string \"run\", expected struct TaskParams"},
  });
  run_cases<RunTeamParams>({
      {R"({"goal":"g"})",
       R"({"goal":"g","lead_agent":"general","worker_agent":"general",)"
       R"("reviewer_agent":"general","max_steps":null})"},
      {R"({"goal":"g","leadAgent":"x","reviewer_agent":"r","max_steps":3})",
       R"({"goal":"g","lead_agent":"general","worker_agent":"general",)"
       R"("reviewer_agent":"r","max_steps":3})"},
      {"{}", "error: missing field `goal`"},
      {R"(["g"])", "error: invalid length 4, expected struct RunTeamParams with 5 elements"},
  });
  run_cases<ParallelTaskParams>({
      {R"({"tasks":[]})", R"({"tasks":[]})"},
      {R"({"tasks":[{"agent":"a","description":"d","prompt":"p"}]})",
       R"({"tasks":[)" + std::string(kTask) + "]}"},
      {R"({"tasks":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"tasks":null})", "error: invalid type: null, expected a sequence"},
      {R"({"tasks":[{"agent":"a","description":"d","prompt":"p"},)"
       R"({"agent":"b","description":"e"}]})",
       "error: missing field `prompt`"},
      {"[]", "error: invalid length 0, expected struct ParallelTaskParams with 1 element"},
      {"{}", "error: missing field `tasks`"},
  });
}

// --- MCP replies, read by the same rules ---

TEST(McpReplyReading, InitializeListAndCall) {
  run_cases<ListToolsResult>({
      {R"({"tools":[{"name":"t","inputSchema":{"type":"object"},"description":null}],)"
       R"("nextCursor":"c"})",
       R"({"tools":[{"name":"t","description":null,"inputSchema":{"type":"object"}}]})"},
      {R"({"tools":[{"name":"t"}]})", "error: missing field `inputSchema`"},
      {R"({"tools":null})", "error: invalid type: null, expected a sequence"},
  });
  run_cases<InitializeResult>({
      {R"({"protocolVersion":"v","capabilities":{},"serverInfo":{"name":"n","version":"1"}})",
       R"({"protocolVersion":"v","capabilities":{"tools":null,"resources":null,"prompts":null,)"
       R"("logging":null},"serverInfo":{"name":"n","version":"1"}})"},
      {R"({"protocolVersion":"v","capabilities":{"tools":{},"logging":{"x":1}},)"
       R"("serverInfo":["n","1"]})",
       R"({"protocolVersion":"v","capabilities":{"tools":{"listChanged":false},"resources":null,)"
       R"("prompts":null,"logging":{}},"serverInfo":{"name":"n","version":"1"}})"},
      {R"({"protocolVersion":"v","capabilities":{}})", "error: missing field `serverInfo`"},
      {R"({"protocolVersion":"v","capabilities":{"logging":[1]},"serverInfo":["n","1"]})",
       "error: invalid length 1, expected fewer elements in array"},
  });
  run_cases<CallToolResult>({
      {R"({"content":[]})", R"({"content":[],"isError":false})"},
      {R"({"isError":true})", "error: missing field `content`"},
      {R"({"content":[{"type":"audio"}]})",
       "error: unknown variant `audio`, expected one of `text`, `image`, `resource`"},
      {R"({"content":[{"text":"hi"}]})", "error: missing field `type`"},
      {R"({"content":[[]]})", "error: missing field `type`"},
      {R"({"content":[5]})",
       "error: invalid type: integer `5`, expected internally tagged enum ToolContent"},
  });
}

}  // namespace
}  // namespace ovrin::code
