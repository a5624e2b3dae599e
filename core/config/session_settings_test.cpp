// The settings records of a saved session: SessionConfig with its nested security and queue
// settings, written as the session file holds them and read back from that text.
#include "core/config/session_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/security_config.hpp"
#include "core/config/storage_backend.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

// A text of the session file and what reading it gives: the record written back in compact
// form, or "error: " and the reading error (without its place in the text).
struct TextCase {
  // Takes string views so each case can be written as a literal or built from a std::string in the
  // same brace list.
  TextCase(std::string_view in, std::string_view out) : input(in), expected(out) {}
  std::string input;
  std::string expected;
};

// Reads each case's input as T. On success the record is written back in compact form; on failure
// the text is "error: " followed by the error message. The result is compared with the expected
// text, so a single string covers both outcomes. SCOPED_TRACE adds the input to every failure
// report.
template <class T>
void run_text_cases(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = json::from_str<T>(c.input);
    EXPECT_EQ(read ? json::to_string(*read) : "error: " + read.error().message, c.expected);
  }
}

// The compact text of a record read from only the required keys, with the remaining keys at their
// reading defaults and in written order. Threshold 0.8, file storage and both flags false are
// those defaults. system_prompt is written as null, while absent parent_id, queue_config and the
// other optional records are left out.
constexpr std::string_view kMinimal =
    R"({"name":"s","workspace":"/w","system_prompt":null,"max_context_length":1000,)"
    R"("auto_compact":true,"auto_compact_threshold":0.8,"storage_type":"file",)"
    R"("planning_enabled":false,"goal_tracking":false})";

// Replaces the first match of `from` in kMinimal. A pattern that does not occur fails the test and
// returns kMinimal unchanged, so a mistyped pattern cannot quietly turn into a passing
// expectation.
std::string minimal_with(std::string_view from, std::string_view to) {
  std::string out(kMinimal);
  size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(SessionConfigText, ReadingAndWritingBack) {
  // The keys every object-form case carries. The cases below show that leaving out name or
  // auto_compact is an error.
  const std::string required = R"("name":"s","workspace":"/w","max_context_length":1000,)"
                               R"("auto_compact":true)";
  // Appends extra keys after the required ones. A key repeated here, such as name, therefore
  // appears twice in the text.
  auto with = [&](std::string_view more) { return "{" + required + "," + std::string(more) + "}"; };
  // Nulls for optional records and unknown keys both read back as kMinimal. The integer 1 for the
  // threshold is written back as 1.0. A storage type given as a one-key map {"memory":null} reads
  // like the plain name, and names are case-sensitive. 4294967295 is the largest accepted length;
  // 4294967296, -1 and 1.5 are refused. When 4294967296 also repeats a key, the duplicate is
  // reported instead of the range. Arrays are read by position. A security record with only
  // "enabled" fails on its first missing field.
  const std::vector<TextCase> cases = {
      {"{" + required + "}", kMinimal},
      {with(R"("system_prompt":null,"parent_id":null,"queue_config":null,"security_config":null)"),
       kMinimal},
      {with(R"("later_version_key":{"x":[1,2]})"), kMinimal},
      {with(R"("system_prompt":"be brief","parent_id":"p1")"),
       [] {
         // Expected text with the prompt set in place of null.
         std::string t = minimal_with(R"("system_prompt":null)", R"("system_prompt":"be brief")");
         // parent_id is written after storage_type and before planning_enabled, so it is spliced
         // in just before ",\"planning_enabled\"".
         return t.insert(t.find(R"(,"planning_enabled")"), R"(,"parent_id":"p1")");
       }()},
      {with(R"("auto_compact_threshold":1)"),
       minimal_with(R"("auto_compact_threshold":0.8)", R"("auto_compact_threshold":1.0)")},
      {with(R"("storage_type":"memory")"), minimal_with(R"("file")", R"("memory")")},
      {with(R"("storage_type":{"memory":null})"), minimal_with(R"("file")", R"("memory")")},
      {with(R"("planning_enabled":true,"goal_tracking":true)"),
       minimal_with(R"("planning_enabled":false,"goal_tracking":false)",
                    R"("planning_enabled":true,"goal_tracking":true)")},
      {R"({"name":"s","workspace":"/w","max_context_length":4294967295,"auto_compact":true})",
       minimal_with("1000", "4294967295")},
      {R"(["s","/w",null,1000,true,0.8,"file",null,null,null,null,null])", kMinimal},
      {R"(["s","/w",null,1000,true,0.8])",
       "error: invalid length 7, expected struct SessionConfig with 14 elements"},
      {R"(["s","/w",null,1000,true])",
       "error: invalid length 7, expected struct SessionConfig with 14 elements"},
      {R"(["s","/w"])", "error: invalid length 2, expected struct SessionConfig with 14 elements"},
      {R"(["s","/w",null,1000,true,0.8,"file",null,null,null,null])",
       "error: invalid length 11, expected struct SessionConfig with 14 elements"},
      {R"({"workspace":"/w","max_context_length":1,"auto_compact":true})",
       "error: missing field `name`"},
      {R"({"max_context_length":1,"auto_compact":true})", "error: missing field `name`"},
      {R"({"name":"s","workspace":"/w","max_context_length":1})",
       "error: missing field `auto_compact`"},
      {with(R"("name":"t")"), "error: duplicate field `name`"},
      {with(R"("max_context_length":4294967296)"), "error: duplicate field `max_context_length`"},
      {R"({"name":"s","workspace":"/w","max_context_length":4294967296,"auto_compact":true})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"s","workspace":"/w","max_context_length":-1,"auto_compact":true})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"name":"s","workspace":"/w","max_context_length":1.5,"auto_compact":true})",
       "error: invalid type: floating point `1.5`, expected u32"},
      {with(R"("storage_type":"Memory")"),
       "error: unknown variant `Memory`, expected one of `memory`, `file`, `custom`"},
      {with(R"("storage_type":{"memory":1})"), "error: invalid type: integer `1`, expected unit"},
      {with(R"("queue_config":5)"),
       "error: invalid type: integer `5`, expected struct SessionQueueConfig"},
      {with(R"("security_config":{"enabled":true})"),
       "error: missing field `classification_rules`"},
      {"true", "error: invalid type: boolean `true`, expected struct SessionConfig"},
  };
  // Each case is checked independently; a failing case does not stop the rest.
  run_text_cases<SessionConfig>(cases);
}

// A stored file stays readable: the null reads back as the default.
TEST(SessionConfigText, NonFiniteThresholdIsWrittenAsNullAndReadsBackAsTheDefault) {
  SessionConfig s;
  // An infinite float has no JSON number form.
  s.auto_compact_threshold = std::numeric_limits<float>::infinity();
  const std::string text = json::to_string(s);
  EXPECT_NE(text.find(R"("auto_compact_threshold":null)"), std::string::npos) << text;
  // Reading null for the threshold gives 0.8, its reading default, not an error. A stored file
  // with a non-finite threshold therefore still loads.
  auto back = json::from_str<SessionConfig>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->auto_compact_threshold, 0.8F);
}

// Covers both enum fields, a rule list of two levels, one whitelisted host and one feature turned
// off. dangerous_commands is left at its default, which the pretty layout shows as [].
SecurityConfig sample_security() {
  SecurityConfig s;
  s.enabled = true;
  s.classification_rules = {
      {"card", "\\d{16}", SensitivityLevel::HighlySensitive, "card numbers"},
      {"mail", "[a-z]+@[a-z]+", SensitivityLevel::Public, "addresses"}};
  s.redaction_strategy = RedactionStrategy::Hash;
  s.network_whitelist = {"api.example.org"};
  s.features.taint_tracking = false;
  return s;
}

// Sets every optional member and nested record, so a round trip exercises each writer and reader.
// goal_tracking stays false.
SessionConfig full_settings() {
  SessionConfig s;
  s.name = "full";
  s.workspace = "/work/space";
  // A newline and embedded quotes check string escaping both ways.
  s.system_prompt = "line one\nline \"two\"";
  s.max_context_length = 128000;
  s.auto_compact = true;
  // A float written back as 0.65, the shortest text that reads back to the same float, as the
  // order check below expects.
  s.auto_compact_threshold = 0.65F;
  s.storage_type = StorageBackend::Custom;
  SessionQueueConfig q;
  q.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::External, 5000};
  q.enable_dlq = true;
  q.dlq_max_size = 50;
  q.storage_path = "/var/queue";
  // The last member is left empty, so an absent value inside the retry policy round-trips too.
  q.retry_policy = RetryPolicyConfig{"exponential", 5, 200, std::nullopt};
  q.lane_timeouts[SessionLane::Query] = 9000;
  s.queue_config = q;
  ConfirmationPolicy confirm;
  confirm.enabled = true;
  confirm.yolo_lanes = {SessionLane::Query};
  s.confirmation_policy = confirm;
  s.permission_policy = PermissionPolicy::permissive().with_deny("Bash(rm:*)");
  s.parent_id = "parent-1";
  s.security_config = sample_security();
  s.planning_enabled = true;
  return s;
}

// Every key in its place, nested records included, and the same record read back.
TEST(SessionConfigText, FullRecordRoundTripsThroughPrettyText) {
  const SessionConfig s = full_settings();
  const std::string text = json::to_pretty(s);
  auto back = json::from_str<SessionConfig>(text);
  // On failure, prints the whole error and the text that was written.
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << text;
  // Equality over all members, nested records included.
  EXPECT_EQ(*back, s);

  // Searched in sequence, each from where the previous key was found, so the list must follow the
  // written order of the keys.
  const std::vector<std::string_view> order = {
      "\"name\": ",
      "\"workspace\": ",
      "\"system_prompt\": ",
      "\"max_context_length\": ",
      "\"auto_compact\": ",
      "\"auto_compact_threshold\": 0.65,",
      "\"storage_type\": \"custom\"",
      "\"queue_config\": {",
      "\"confirmation_policy\": {",
      "\"permission_policy\": {",
      "\"parent_id\": \"parent-1\"",
      "\"security_config\": {",
      "\"planning_enabled\": true",
      "\"goal_tracking\": false"};
  size_t at = 0;
  for (auto key : order) {
    size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " after " << at << " in\n" << text;
    at = found;
  }
  // Offset 1 means the key comes right after the opening brace and its newline, indented by two
  // spaces.
  EXPECT_EQ(text.find("\n  \"name\""), 1u) << text;
  // The queue record's keys are camelCase, one level deeper with four spaces, and its first limit
  // is written as 2.
  EXPECT_NE(text.find("\n    \"controlMaxConcurrency\": 2,"), std::string::npos) << text;
  // A non-empty array puts one element per line, with the closing bracket at the key's indent.
  EXPECT_NE(text.find("\"network_whitelist\": [\n      \"api.example.org\"\n    ],"),
            std::string::npos)
      << text;
  // An empty array stays inline as [].
  EXPECT_NE(text.find("\"dangerous_commands\": [],"), std::string::npos) << text;
}

// Absent optional settings leave their keys out; the system prompt is always written.
TEST(SessionConfigText, AbsentOptionalSettingsAreLeftOut) {
  // Starts from the default record; only the two strings without defaults are set.
  SessionConfig s;
  s.name = "n";
  s.workspace = "/w";
  // The constructor defaults are 200000 for the context length and false for auto_compact, which
  // differ from what kMinimal's input sets.
  EXPECT_EQ(json::to_string(s),
            R"({"name":"n","workspace":"/w","system_prompt":null,"max_context_length":200000,)"
            R"("auto_compact":false,"auto_compact_threshold":0.8,"storage_type":"file",)"
            R"("planning_enabled":false,"goal_tracking":false})");
  // A default queue record is written in full right after storage_type. Its last key,
  // laneTimeouts, is followed directly by planning_enabled, because the absent optional records
  // between them are omitted.
  s.queue_config = SessionQueueConfig{};
  const std::string text = json::to_string(s);
  EXPECT_NE(text.find(R"("storage_type":"file","queue_config":{"controlMaxConcurrency":2,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("laneTimeouts":{}},"planning_enabled")"), std::string::npos) << text;
}

// The record default (2/4/2/1) survives a round trip; reading leaves out keys at 4/12/4/2.
TEST(SessionQueueConfigText, TheTwoDefaultSets) {
  // Unlike the session record, the queue record writes all 16 keys, nulls included.
  constexpr std::string_view kRecordDefault =
      R"({"controlMaxConcurrency":2,"queryMaxConcurrency":4,"executeMaxConcurrency":2,)"
      R"("generateMaxConcurrency":1,"laneHandlers":{},"enableDlq":false,"dlqMaxSize":null,)"
      R"("enableMetrics":false,"enableAlerts":false,"defaultTimeoutMs":null,"storagePath":null,)"
      R"("retryPolicy":null,"rateLimit":null,"priorityBoost":null,"pressureThreshold":null,)"
      R"("laneTimeouts":{}})";
  EXPECT_EQ(json::to_string(SessionQueueConfig{}), kRecordDefault);
  auto back = json::from_str<SessionQueueConfig>(kRecordDefault);
  ASSERT_TRUE(back);
  // Reading the record's own text gives back the constructor default, limits included.
  EXPECT_EQ(*back, SessionQueueConfig{});

  // From "{}", the four limits take the reading defaults 4/12/4/2, not the constructor's 2/4/2/1.
  auto missing = json::from_str<SessionQueueConfig>("{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->control_max_concurrency, 4u);
  EXPECT_EQ(missing->query_max_concurrency, 12u);
  EXPECT_EQ(missing->execute_max_concurrency, 4u);
  EXPECT_EQ(missing->generate_max_concurrency, 2u);
  // Once the four limits are reset, the record equals the constructor default. The limits are
  // therefore the only fields where the two default sets differ.
  SessionQueueConfig rest = *missing;
  rest.control_max_concurrency = 2;
  rest.query_max_concurrency = 4;
  rest.execute_max_concurrency = 2;
  rest.generate_max_concurrency = 1;
  EXPECT_EQ(rest, SessionQueueConfig{});

  // The array form fills the first four fields by position: control 1, query 2, execute 3,
  // generate 4. Every other field takes its reading default, as compared through *missing.
  auto four = json::from_str<SessionQueueConfig>("[1,2,3,4]");
  ASSERT_TRUE(four);
  SessionQueueConfig limits = *missing;
  limits.control_max_concurrency = 1;
  limits.query_max_concurrency = 2;
  limits.execute_max_concurrency = 3;
  limits.generate_max_concurrency = 4;
  EXPECT_EQ(*four, limits);

  // The same lane twice in a text: the later handler is kept.
  auto twice = json::from_str<SessionQueueConfig>(
      R"({"laneHandlers":{"Execute":{"mode":"Internal","timeout_ms":1},)"
      R"("Execute":{"mode":"Hybrid","timeout_ms":2}}})");
  ASSERT_TRUE(twice) << twice.error().to_string();
  // The second Execute entry (Hybrid, 2) replaces the first (Internal, 1).
  EXPECT_EQ(twice->lane_handlers.at(SessionLane::Execute),
            (LaneHandlerConfig{TaskHandlerMode::Hybrid, 2}));
}

TEST(SecurityConfigText, ReadingAndWritingBack) {
  constexpr std::string_view kFeatures =
      R"({"output_sanitizer":true,"taint_tracking":false,"tool_interceptor":true,)"
      R"("injection_defense":true})";
  const std::string rule =
      R"({"name":"r","pattern":"p","level":"HighlySensitive","description":"d"})";
  // All six keys in written order with no defaults left out, so `full` reads back as exactly the
  // same text.
  const std::string full = R"({"enabled":true,"classification_rules":[)" + rule +
                           R"(],"redaction_strategy":"Hash","network_whitelist":["h"],)"
                           R"("dangerous_commands":["rm -rf"],"features":)" +
                           std::string(kFeatures) + "}";
  // Replaces the first match of `from` in `full`, and fails the test if there is none.
  auto security = [&](std::string_view from, std::string_view to) {
    std::string out = full;
    size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  // One-key maps like {"Hash":null} read as the plain name and are written back as it. Unknown
  // keys are skipped at all three levels: record, rule and features. The array form takes six
  // positions and features takes four. A missing features, feature flag or description is an
  // error, so these records have no reading defaults. Variant names must match exactly. A null
  // list, or a number in a string list, is refused, and a null strategy gives "expected value".
  const std::vector<TextCase> cases = {
      {full, full},
      {security(R"("Hash")", R"({"Hash":null})"), full},
      {security(R"("enabled":true)", R"("later":[1],"enabled":true)"), full},
      {security(R"("description":"d")", R"("description":"d","weight":2)"), full},
      {security(R"("injection_defense":true)", R"("injection_defense":true,"extra":0)"), full},
      {security(R"("level":"HighlySensitive")", R"("level":{"Critical":null})"),
       security(R"("HighlySensitive")", R"("Critical")")},
      {R"([true,[],"Mask",[],[],[true,true,true,true]])",
       R"({"enabled":true,"classification_rules":[],"redaction_strategy":"Mask",)"
       R"("network_whitelist":[],"dangerous_commands":[],"features":{"output_sanitizer":true,)"
       R"("taint_tracking":true,"tool_interceptor":true,"injection_defense":true}})"},
      {R"([true,[],"Mask",[],[]])",
       "error: invalid length 5, expected struct SecurityConfig with 6 elements"},
      {security(R"(,"features":)" + std::string(kFeatures), ""), "error: missing field `features`"},
      {security(R"(,"injection_defense":true)", ""), "error: missing field `injection_defense`"},
      {security(R"("features":)" + std::string(kFeatures), R"("features":[true,true,true])"),
       "error: invalid length 3, expected struct FeatureToggles with 4 elements"},
      {R"({"classification_rules":[],"redaction_strategy":"Mask","network_whitelist":[]})",
       "error: missing field `enabled`"},
      {security(R"(,"description":"d")", ""), "error: missing field `description`"},
      {security(R"("Hash")", R"("mask")"),
       "error: unknown variant `mask`, expected one of `Mask`, `Remove`, `Hash`"},
      {security(R"("HighlySensitive")", R"("Highly Sensitive")"),
       "error: unknown variant `Highly Sensitive`, expected one of `Public`, `Normal`, "
       "`Sensitive`, `HighlySensitive`, `Critical`"},
      {security(R"("HighlySensitive")", R"("highly_sensitive")"),
       "error: unknown variant `highly_sensitive`, expected one of `Public`, `Normal`, "
       "`Sensitive`, `HighlySensitive`, `Critical`"},
      {security(R"("network_whitelist":["h"])", R"("network_whitelist":null)"),
       "error: invalid type: null, expected a sequence"},
      {security(R"("network_whitelist":["h"])", R"("network_whitelist":["h",1])"),
       "error: invalid type: integer `1`, expected a string"},
      {security(R"("enabled":true)", R"("enabled":true,"enabled":false)"),
       "error: duplicate field `enabled`"},
      {security(R"("redaction_strategy":"Hash")", R"("redaction_strategy":null)"),
       "error: expected value"},
      {R"("Mask")", "error: invalid type: string \"Mask\", expected struct SecurityConfig"},
  };
  // Each case is reported under its own input.
  run_text_cases<SecurityConfig>(cases);
}

// Two spaces per level and ": " after each key. Fields are written in declaration order, and there
// is no newline after the closing brace.
TEST(SecurityConfigText, PrettyLayoutAndOrder) {
  const SecurityConfig s = sample_security();
  const std::string text = json::to_pretty(s);
  EXPECT_EQ(text,
            "{\n"
            "  \"enabled\": true,\n"
            "  \"classification_rules\": [\n"
            "    {\n"
            "      \"name\": \"card\",\n"
            "      \"pattern\": \"\\\\d{16}\",\n"
            "      \"level\": \"HighlySensitive\",\n"
            "      \"description\": \"card numbers\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"mail\",\n"
            "      \"pattern\": \"[a-z]+@[a-z]+\",\n"
            "      \"level\": \"Public\",\n"
            "      \"description\": \"addresses\"\n"
            "    }\n"
            "  ],\n"
            "  \"redaction_strategy\": \"Hash\",\n"
            "  \"network_whitelist\": [\n"
            "    \"api.example.org\"\n"
            "  ],\n"
            "  \"dangerous_commands\": [],\n"
            "  \"features\": {\n"
            "    \"output_sanitizer\": true,\n"
            "    \"taint_tracking\": false,\n"
            "    \"tool_interceptor\": true,\n"
            "    \"injection_defense\": true\n"
            "  }\n"
            "}");
  // The pretty text reads back to the same record.
  auto back = json::from_str<SecurityConfig>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(StorageBackendText, NamesAreExact) {
  // Only the lowercase names are accepted. The map form {"custom":null} is written back as the
  // plain name.
  run_text_cases<StorageBackend>({
      {R"("memory")", R"("memory")"},
      {R"({"custom":null})", R"("custom")"},
      {R"("File")", "error: unknown variant `File`, expected one of `memory`, `file`, `custom`"},
  });
  // Parsed into a tree first, then converted: a map with two keys is refused as a storage type.
  auto tree = json::from_value<StorageBackend>(*json::parse(R"({"file":null,"memory":null})"));
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message, "invalid value: map, expected map with a single key");
  // storage_backend_name gives the same lowercase text the writer uses.
  EXPECT_EQ(storage_backend_name(StorageBackend::File), "file");
}

}  // namespace
}  // namespace ovrin::code
