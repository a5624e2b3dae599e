#include "core/config/code_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config/config_test_support.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

using config_testing::fake_env;

const EnvLookup kEnv = fake_env({{"OPENAI_KEY", "sk-from-env"}, {"EMPTY", ""}});

// The reading error of an HCL text, after the common prefix.
std::string hcl_error(std::string_view text) {
  auto r = CodeConfig::deserialize_hcl(text, kEnv);
  if (r) return "<loaded>";
  const std::string full = r.error().to_string();
  const std::string prefix = "Config error: Failed to deserialize HCL config: ";
  if (full.starts_with(prefix)) return full.substr(prefix.size());
  return "<other> " + full;
}

CodeConfig hcl_ok(std::string_view text) {
  auto r = CodeConfig::deserialize_hcl(text, kEnv);
  EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error().to_string());
  return r ? *r : CodeConfig{};
}

TEST(CodeConfigReading, EmptyTextGivesEveryDefault) {
  const CodeConfig c = hcl_ok("");
  EXPECT_EQ(c, CodeConfig{});
  EXPECT_FALSE(c.default_model);
  EXPECT_TRUE(c.providers.empty());
  EXPECT_EQ(c.storage_backend, StorageBackend::File);
  EXPECT_FALSE(c.sessions_dir || c.storage_url || c.max_tool_rounds || c.thinking_budget);
  EXPECT_FALSE(c.memory || c.queue || c.search || c.agentic_search || c.agentic_parse ||
               c.default_parser);
  EXPECT_TRUE(c.skill_dirs.empty() && c.agent_dirs.empty() && c.mcp_servers.empty());
}

TEST(CodeConfigReading, ErrorTable) {
  struct Case {
    const char* hcl;
    const char* error;
  };
  const std::vector<Case> cases = {
      // Field kinds.
      {"default_model = 5", "invalid type: integer `5`, expected a string"},
      {"providers = null", "invalid type: null, expected a sequence"},
      {"providers = { name = \"a\" }", "invalid type: map, expected a sequence"},
      {"providers = { name = \"a\" }\nproviders { name = \"b\" }",
       "invalid type: map, expected a sequence"},
      {"sessions_dir = 5", "invalid type: integer `5`, expected path string"},
      {"storage_url = true", "invalid type: boolean `true`, expected a string"},
      {"skill_dirs = [\"a\", 1]", "invalid type: integer `1`, expected path string"},
      {"agent_dirs = null", "invalid type: null, expected a sequence"},
      {"agent_dirs = \"dir\"", "invalid type: string \"dir\", expected a sequence"},
      {"max_tool_rounds = -1", "invalid value: integer `-1`, expected u64"},
      {"max_tool_rounds = 2.5", "invalid type: floating point `2.5`, expected u64"},
      {"max_tool_rounds = \"5\"", "invalid type: string \"5\", expected u64"},
      {"thinking_budget = 18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"thinking_budget = -9223372036854775808",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {"memory = \"x\"", "invalid type: string \"x\", expected struct MemoryConfig"},
      {"queue = true", "invalid type: boolean `true`, expected struct SessionQueueConfig"},
      {"search = 5", "invalid type: integer `5`, expected struct SearchConfig"},
      {"agentic_search = \"x\"", "invalid type: string \"x\", expected struct AgenticSearchConfig"},
      {"agentic_parse = 1.5",
       "invalid type: floating point `1.5`, expected struct AgenticParseConfig"},
      {"default_parser = false",
       "invalid type: boolean `false`, expected struct DefaultParserConfig"},
      {"mcp_servers = {}", "invalid type: map, expected a sequence"},
      // Sections are read by their own records.
      {"memory {\n max_short_term = 2.5\n}", "invalid type: floating point `2.5`, expected usize"},
      {"memory {\n max_working = -3\n}", "invalid value: integer `-3`, expected usize"},
      // Unknown variants: names are exact and lower case.
      {"storage_backend = \"File\"",
       "unknown variant `File`, expected one of `memory`, `file`, `custom`"},
      {"storage_backend = file_store",
       "unknown variant `file_store`, expected one of `memory`, `file`, `custom`"},
      {"storage_backend = { Memory = null }",
       "unknown variant `Memory`, expected one of `memory`, `file`, `custom`"},
      {"storage_backend = {}", "invalid value: map, expected map with a single key"},
      {"storage_backend = { memory = null, file = null }",
       "invalid value: map, expected map with a single key"},
      {"storage_backend = 5", "invalid type: integer `5`, expected string or map"},
      {"storage_backend = [\"file\"]", "invalid type: sequence, expected string or map"},
      {"storage_backend = { memory = 1 }", "invalid type: integer `1`, expected unit variant"},
      // Providers and models.
      {"providers \"openai\" {\n api_key = \"k\"\n}", "missing field `name`"},
      {"providers {\n name = env(\"UNSET\")\n}", "invalid type: null, expected a string"},
      {"providers {\n name = \"p\"\n models { name = \"no id\" }\n}", "missing field `id`"},
      {"providers {\n name = \"p\"\n models = {}\n}", "invalid type: map, expected a sequence"},
      {"providers {\n name = \"p\"\n models {\n id = \"m\"\n temperature = 0.7\n }\n}",
       "invalid type: floating point `0.7`, expected a boolean"},
      {"providers {\n name = \"p\"\n models {\n id = \"m\"\n limit { output = 4294967296 }\n"
       " }\n}",
       "invalid value: integer `4294967296`, expected u32"},
      // Section keys reach their records after the conversion: a block label is dropped, so the
      // engine's own keys stand where engine names belong; timeout_ms in a block becomes
      // timeoutMs, which the lane handler does not know.
      {"search {\n engine \"ddg\" {\n enabled = false\n }\n}",
       "invalid type: boolean `false`, expected struct SearchEngineConfig"},
      {"queue {\n lane_handlers {\n Execute {\n mode = \"External\"\n timeout_ms = 5000\n }\n"
       " }\n}",
       "missing field `timeout_ms`"},
      {"memory {\n prune_interval_secs = 0\n}",
       "invalid value: integer `0`, expected pruneIntervalSecs of at least 1 second"},
      {"mcp_servers {\n name = \"fs\"\n transport = \"stdio\"\n command = env(\"UNSET\")\n}",
       "missing field `command`"},
      {"mcp_servers {\n name = \"fs\"\n transport = \"stdio\"\n command = \"c\"\n"
       " env { TOKEN = env(\"UNSET\") }\n}",
       "`env` value `TOKEN` is not a string"},
      // Only the snake_case spelling of a list block gathers a list.
      {"mcpServers {\n name = \"a\"\n}", "invalid type: map, expected a sequence"},
      {"mcp_servers {\n name = \"a\"\n transport = \"carrier-pigeon\"\n}",
       "unknown variant `carrier-pigeon`, expected one of `stdio`, `http`, `streamable-http`"},
  };
  for (const auto& c : cases) EXPECT_EQ(hcl_error(c.hcl), c.error) << c.hcl;
}

TEST(CodeConfigReading, ValueTable) {
  struct Case {
    const char* hcl;
    std::function<void(const CodeConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"default_model = \"a/b\"", [](const CodeConfig& c) { EXPECT_EQ(c.default_model, "a/b"); }},
      {"defaultModel = \"a/b\"", [](const CodeConfig& c) { EXPECT_EQ(c.default_model, "a/b"); }},
      {"default_model = \"a/b\"\ndefaultModel = \"c/d\"",
       [](const CodeConfig& c) { EXPECT_EQ(c.default_model, "c/d"); }},
      {"default_model = null", [](const CodeConfig& c) { EXPECT_FALSE(c.default_model); }},
      // A key that differs only in case is unknown and skipped.
      {"DefaultModel = \"a/b\"\nmcpservers = 5\ndocument_parser = {}",
       [](const CodeConfig& c) { EXPECT_EQ(c, CodeConfig{}); }},
      {"storage_backend = \"memory\"",
       [](const CodeConfig& c) { EXPECT_EQ(c.storage_backend, StorageBackend::Memory); }},
      {"storage_backend = { custom = null }",
       [](const CodeConfig& c) { EXPECT_EQ(c.storage_backend, StorageBackend::Custom); }},
      {"storage_backend = file",  // an unquoted word is its own text
       [](const CodeConfig& c) { EXPECT_EQ(c.storage_backend, StorageBackend::File); }},
      {"max_tool_rounds = 0", [](const CodeConfig& c) { EXPECT_EQ(c.max_tool_rounds, 0u); }},
      {"max_tool_rounds = 18446744073709551615",
       [](const CodeConfig& c) { EXPECT_EQ(c.max_tool_rounds, UINT64_MAX); }},
      {"thinking_budget = null", [](const CodeConfig& c) { EXPECT_FALSE(c.thinking_budget); }},
      {"sessions_dir = \"~/sessions\"\nstorage_url = \"s3://bucket\"\n"
       "skill_dirs = [\"a\", \"b/c\"]\nagent_dirs = []",
       [](const CodeConfig& c) {
         EXPECT_EQ(c.sessions_dir, std::filesystem::path("~/sessions"));  // kept as written
         EXPECT_EQ(c.storage_url, "s3://bucket");
         EXPECT_EQ(c.skill_dirs, (std::vector<std::filesystem::path>{"a", "b/c"}));
       }},
      {"memory = null\nsearch = null",
       [](const CodeConfig& c) {
         EXPECT_FALSE(c.memory);
         EXPECT_FALSE(c.search);
       }},
      // Keys inside an object value keep their spelling, so the record does not know them.
      {"memory = { max_short_term = 5 }",
       [](const CodeConfig& c) { EXPECT_EQ(c.memory->max_short_term, 100u); }},
      {"memory {\n max_short_term = 5\n}",
       [](const CodeConfig& c) { EXPECT_EQ(c.memory->max_short_term, 5u); }},
      {"memory = { maxShortTerm = 6 }",
       [](const CodeConfig& c) { EXPECT_EQ(c.memory->max_short_term, 6u); }},
      // The same spelling rule inside sections: block attributes are converted, the keys of an
      // object value are not.
      {"memory {\n prune_policy {\n max_age_days = 30\n }\n}\n"
       "queue {\n control_max_concurrency = 9\n}\ndefault_parser {\n max_file_size_mb = 1\n}",
       [](const CodeConfig& c) {
         EXPECT_EQ(c.memory->prune_policy->max_age_days, 30u);
         EXPECT_EQ(c.queue->control_max_concurrency, 9u);
         EXPECT_EQ(c.default_parser->max_file_size_mb, 1u);
       }},
      {"memory {\n prune_policy = { max_age_days = 30 }\n}\n"
       "queue = { control_max_concurrency = 9 }\ndefault_parser = { max_file_size_mb = 1 }",
       [](const CodeConfig& c) {
         ASSERT_TRUE(c.memory->prune_policy);
         EXPECT_EQ(c.memory->prune_policy->max_age_days, 90u);
         EXPECT_EQ(c.queue->control_max_concurrency, 4u);
         EXPECT_EQ(c.default_parser->max_file_size_mb, 50u);
       }},
      {"search {\n engine {\n ddg {\n enabled = false\n }\n }\n}\n"
       "queue {\n lane_handlers = { Execute = { mode = \"External\", timeout_ms = 5000 } }\n}",
       [](const CodeConfig& c) {
         ASSERT_EQ(c.search->engine.size(), 1u);
         EXPECT_FALSE(c.search->engine.at("ddg").enabled);
         EXPECT_EQ(c.queue->lane_handlers.at(SessionLane::Execute),
                   (LaneHandlerConfig{TaskHandlerMode::External, 5000}));
       }},
      // Blocks win over attributes; repeated blocks do not merge.
      {"memory {\n max_working = 3\n}\nmemory = { maxShortTerm = 6 }",
       [](const CodeConfig& c) {
         EXPECT_EQ(c.memory->max_working, 3u);
         EXPECT_EQ(c.memory->max_short_term, 100u);
       }},
      {"search {\n timeout = 1\n}\nsearch {\n health {}\n}",
       [](const CodeConfig& c) {
         EXPECT_EQ(c.search->timeout, 10u);
         EXPECT_TRUE(c.search->health);
       }},
      {"agentic_search {}\nagentic_parse {}\ndefault_parser {}\nqueue {}",
       [](const CodeConfig& c) {
         EXPECT_EQ(c.agentic_search, AgenticSearchConfig{});
         EXPECT_EQ(c.agentic_parse, AgenticParseConfig{});
         EXPECT_EQ(c.default_parser, DefaultParserConfig{});
         // A queue section read from configuration takes the larger concurrency limits.
         EXPECT_EQ(c.queue->query_max_concurrency, 12u);
       }},
      // Providers: blocks in order, after a list attribute's elements.
      {"providers {\n name = \"b\"\n}\nproviders = [{ name = \"a\" }]\nproviders {\n"
       " name = \"c\"\n}",
       [](const CodeConfig& c) {
         ASSERT_EQ(c.providers.size(), 3u);
         EXPECT_EQ(c.providers[0].name, "a");
         EXPECT_EQ(c.providers[1].name, "b");
         EXPECT_EQ(c.providers[2].name, "c");
       }},
      // In a block, api_key becomes apiKey; inside an object value it stays unknown.
      {"providers {\n name = \"p\"\n api_key = \"k\"\n}\n"
       "providers = [{ name = \"q\", api_key = \"k\" }]",
       [](const CodeConfig& c) {
         ASSERT_EQ(c.providers.size(), 2u);
         EXPECT_EQ(c.providers[0].name, "q");
         EXPECT_FALSE(c.providers[0].api_key);
         EXPECT_EQ(c.providers[1].api_key, "k");
       }},
      // env(): set, set but empty, and unset (no key).
      {"providers {\n name = \"a\"\n api_key = env(\"OPENAI_KEY\")\n}\n"
       "providers {\n name = \"b\"\n api_key = env(\"EMPTY\")\n}\n"
       "providers {\n name = \"c\"\n api_key = env(\"UNSET\")\n}\n"
       "providers {\n name = \"d\"\n api_key = \"${env(\"OPENAI_KEY\")}\"\n}",
       [](const CodeConfig& c) {
         ASSERT_EQ(c.providers.size(), 4u);
         EXPECT_EQ(c.providers[0].api_key, "sk-from-env");
         EXPECT_EQ(c.providers[1].api_key, "");
         EXPECT_FALSE(c.providers[2].api_key);
         EXPECT_EQ(c.providers[3].api_key, "${env(\"OPENAI_KEY\")}");  // templates stay text
       }},
      {"providers {\n name = \"p\"\n models {\n id = \"m\"\n tool_call = false\n"
       " release_date = \"2025-01-01\"\n cost = { input = 3, output = 15 }\n"
       " limit = [200000, 8192]\n modalities { input = [\"text\", \"image\"] }\n }\n"
       " models { id = \"n\" }\n}",
       [](const CodeConfig& c) {
         ASSERT_EQ(c.providers.size(), 1u);
         ASSERT_EQ(c.providers[0].models.size(), 2u);
         const ModelConfig& m = c.providers[0].models[0];
         EXPECT_FALSE(m.tool_call);
         EXPECT_EQ(m.release_date, "2025-01-01");
         EXPECT_EQ(m.cost.input, 3.0);
         EXPECT_EQ(m.cost.output, 15.0);
         EXPECT_EQ(m.cost.cache_read, 0.0);
         EXPECT_EQ(m.limit.context, 200000u);
         EXPECT_EQ(m.limit.output, 8192u);
         EXPECT_EQ(m.modalities.input, (std::vector<std::string>{"text", "image"}));
         EXPECT_EQ(c.providers[0].models[1].id, "n");
       }},
      // MCP servers: gathered from mcp_servers blocks; env and headers keep their names.
      {"mcp_servers {\n name = \"fs\"\n transport = \"stdio\"\n command = \"npx\"\n"
       " args = [\"-y\", \"server\"]\n env { API_TOKEN = \"t\" }\n}\n"
       "mcp_servers {\n name = \"web\"\n transport = \"streamable_http\"\n"
       " url = \"https://mcp.test\"\n headers { X_Api_Key = \"h\" }\n tool_timeout_secs = 5\n}\n"
       "mcp_servers {\n name = \"obj\"\n transport = { type = \"http\", url = \"http://h\" }\n}",
       [](const CodeConfig& c) {
         ASSERT_EQ(c.mcp_servers.size(), 3u);
         const auto& fs = c.mcp_servers[0];
         EXPECT_EQ(fs.name, "fs");
         const auto* stdio = std::get_if<StdioTransportConfig>(&fs.transport);
         ASSERT_NE(stdio, nullptr);
         EXPECT_EQ(stdio->command, "npx");
         EXPECT_EQ(stdio->args, (std::vector<std::string>{"-y", "server"}));
         EXPECT_EQ(fs.env.at("API_TOKEN"), "t");
         const auto& web = c.mcp_servers[1];
         const auto* sh = std::get_if<StreamableHttpTransportConfig>(&web.transport);
         ASSERT_NE(sh, nullptr);
         EXPECT_EQ(sh->headers.at("X_Api_Key"), "h");
         // Block attribute names are converted: tool_timeout_secs arrives as toolTimeoutSecs.
         EXPECT_EQ(web.tool_timeout_secs, 5u);
         EXPECT_TRUE(std::holds_alternative<HttpTransportConfig>(c.mcp_servers[2].transport));
       }},
      // An oauth block arrives with its keys converted to camelCase and still reads.
      {"mcp_servers {\n name = \"fs\"\n transport = \"stdio\"\n command = \"c\"\n"
       " oauth {\n auth_url = \"a\"\n token_url = \"t\"\n client_id = \"i\"\n"
       " redirect_uri = \"r\"\n access_token = \"k\"\n }\n}",
       [](const CodeConfig& c) {
         ASSERT_EQ(c.mcp_servers.size(), 1u);
         ASSERT_TRUE(c.mcp_servers[0].oauth);
         EXPECT_EQ(c.mcp_servers[0].oauth->token_url, "t");
         EXPECT_EQ(c.mcp_servers[0].oauth->access_token, "k");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hcl);
    c.check(hcl_ok(c.hcl));
  }
}

TEST(CodeConfigReading, VerbatimTreesAndTheArrayForm) {
  struct Case {
    const char* json;
    const char* want;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"defaultModel":"a/b","default_model":"c/d"})", "duplicate field `defaultModel`"},
      {R"({"mcp_servers":[],"mcpServers":[]})", "duplicate field `mcpServers`"},
      {R"({"max_tool_rounds":1,"maxToolRounds":1})", "duplicate field `maxToolRounds`"},
      // storageBackend, sessionsDir and storageUrl have no alias.
      {R"({"storage_backend":"nope","sessions_dir":5})", ""},
      {"[]", "invalid length 3, expected struct CodeConfig with 16 elements"},
      {R"([null, [], "memory"])", "invalid length 3, expected struct CodeConfig with 16 elements"},
      {R"([null, [], "memory", null])", ""},
      {R"([null,[],"file",null,null,[],[],null,null,null,null,null,null,null,null,[],1])",
       "invalid length 17, expected fewer elements in array"},
      {R"("config")", "invalid type: string \"config\", expected struct CodeConfig"},
      {"null", "invalid type: null, expected struct CodeConfig"},
  };
  for (const auto& c : cases) {
    auto r = CodeConfig::from_json_value(*json::parse(c.json));
    EXPECT_EQ(r ? std::string() : r.error().message, c.want) << c.json;
  }
  auto array_form = CodeConfig::from_json_value(*json::parse(R"(["a/b", [], "memory", "dir"])"));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->default_model, "a/b");
  EXPECT_EQ(array_form->storage_backend, StorageBackend::Memory);
  EXPECT_EQ(array_form->sessions_dir, std::filesystem::path("dir"));
}

TEST(CodeConfigLoading, TextErrorsCarryTheirStage) {
  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> hcl = {
      {"a = ", "Config error: Failed to parse HCL: "},
      {"providers {\n name = \"p\"\n", "Config error: Failed to parse HCL: "},
      {"providers {\n api_key = \"k\"\n}",
       "Config error: Failed to deserialize HCL config: missing field `name`"},
  };
  for (const auto& c : hcl) {
    auto r = CodeConfig::deserialize_hcl(c.text, kEnv);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), CodeError::Kind::Config);
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
  // A syntax error names its line and column.
  auto syntax = CodeConfig::deserialize_hcl("a = 1\nb = [1,\n", kEnv);
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().to_string().find(" at line 2 column 5"), std::string::npos)
      << syntax.error().to_string();

  const std::vector<Case> json_cases = {
      {R"({"a":)",
       "Config error: Failed to parse JSON: EOF while parsing a value at line 1 column 5"},
      {"default_model = \"a/b\"",
       "Config error: Failed to parse JSON: expected value at line 1 column 1"},
      {R"({"providers":[{"apiKey":"k"}]})",
       "Config error: Failed to deserialize JSON config: missing field `name`"},
  };
  for (const auto& c : json_cases) {
    auto r = CodeConfig::deserialize_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(CodeConfigLoading, JsonTextReadsTheSameTreeWithoutConversion) {
  auto r = CodeConfig::deserialize_json(
      R"({"default_model":"openai/gpt-4o","storageBackend":"memory",)"
      R"("providers":[{"name":"openai","apiKey":"k","api_key":"ignored",)"
      R"("models":[{"id":"gpt-4o","limit":{"output":4096}}]}],)"
      R"("memory":{"maxShortTerm":7},"mcp_servers":[{"name":"s","transport":"stdio","command":"c"}]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->default_model, "openai/gpt-4o");
  EXPECT_EQ(r->storage_backend, StorageBackend::Memory);
  ASSERT_EQ(r->providers.size(), 1u);
  EXPECT_EQ(r->providers[0].api_key, "k");
  EXPECT_EQ(r->memory->max_short_term, 7u);
  ASSERT_EQ(r->mcp_servers.size(), 1u);
  // The same configuration in HCL loads to an equal record.
  auto hcl = CodeConfig::deserialize_hcl(
      "default_model = \"openai/gpt-4o\"\nstorage_backend = \"memory\"\n"
      "providers {\n name = \"openai\"\n api_key = \"k\"\n"
      " models {\n id = \"gpt-4o\"\n limit { output = 4096 }\n }\n}\n"
      "memory {\n max_short_term = 7\n}\n"
      "mcp_servers {\n name = \"s\"\n transport = \"stdio\"\n command = \"c\"\n}",
      kEnv);
  ASSERT_TRUE(hcl) << hcl.error().to_string();
  EXPECT_EQ(*hcl, *r);
}

TEST(CodeConfigDebug, SecretsNeverShow) {
  auto r = CodeConfig::deserialize_hcl(
      "default_model = \"p/m\"\nsessions_dir = \"/s\"\n"
      "storage_url = \"postgres://app:store-secret@db.test/s\"\n"
      "providers {\n name = \"p\"\n api_key = \"sk-provider\"\n"
      " base_url = \"https://user:pw-url@h.test/?token=q-url\"\n"
      " models {\n id = \"m\"\n api_key = \"sk-model\"\n }\n}\n"
      "memory {}\n"
      "mcp_servers {\n name = \"s\"\n transport = \"http\"\n url = \"https://m.test\"\n"
      " headers { Authorization = \"Bearer hdr-secret\" }\n"
      // OAuth keys are snake_case only: an object value keeps them, a block would not.
      " oauth = {\n auth_url = \"https://a\"\n token_url = \"https://t\"\n client_id = \"id\"\n"
      " redirect_uri = \"https://r\"\n client_secret = \"oauth-secret\"\n"
      " access_token = \"tok-secret\"\n }\n}\n"
      "mcp_servers {\n name = \"e\"\n transport = \"stdio\"\n command = \"c\"\n"
      " env { TOKEN = \"env-secret\" }\n}",
      kEnv);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->mcp_servers.at(0).oauth);
  const std::string text = debug_string(*r);
  for (const char* secret : {"sk-provider", "pw-url", "q-url", "sk-model", "hdr-secret",
                             "oauth-secret", "tok-secret", "env-secret", "store-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_TRUE(text.starts_with(R"(CodeConfig { default_model: Some("p/m"), providers: )"
                               R"([ProviderConfig { name: "p", api_key: Some([REDACTED]), )"))
      << text;
  EXPECT_NE(text.find(R"(storage_backend: file, sessions_dir: Some("/s"), )"
                      R"(storage_url: Some("postgres://[REDACTED]@db.test/s"))"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(memory: Some({"relevance":)"), std::string::npos) << text;
  EXPECT_NE(text.find("queue: None"), std::string::npos) << text;
}

}  // namespace
}  // namespace ovrin::code
