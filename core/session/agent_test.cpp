/*
 * Tests for Agent::create_blocking: building an agent from inline HCL text, from HCL and JSON
 * files and from a "~" path, the exact error texts of each way creation fails, and how configured
 * MCP servers are connected. ScopedHome points HOME at a temporary directory for one test so that
 * "~" paths resolve inside it. create_on_plain_thread runs each creation through on_plain_thread
 * and hands back its result. The MCP tests swap in a FakeMcpManager through AgentServices and read
 * the warnings through a log::CaptureSink set to "warn".
 */
#include "core/session/agent.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "core/session/setup_test_support.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {
namespace {

using namespace setup_testing;

// Sets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  // The old value is kept only when HOME was set, so the destructor knows whether to restore it or
  // unset it.
  explicit ScopedHome(const fs::path& home) {
    if (const char* old = getenv("HOME")) old_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was unset before the test.
  std::optional<std::string> old_;
};

// `out` is filled inside the lambda; the dereference on return needs the lambda to have run by the
// time on_plain_thread returns.
Result<AgentHandle, CodeError> create_on_plain_thread(std::string source,
                                                      AgentServices services = {}) {
  std::optional<Result<AgentHandle, CodeError>> out;
  on_plain_thread([&] { out.emplace(Agent::create_blocking(source, std::move(services))); });
  return std::move(*out);
}

// Four sources: inline HCL text, an HCL file that sets max_tool_rounds to 7, a JSON file, and a
// "~" path. The three sources that do not set max_tool_rounds all expect 50.
TEST(AgentCreate, FromTextFilesAndHomePaths) {
  TempDir dir;
  const fs::path hcl = dir.write("agent.hcl", agent_hcl("max_tool_rounds = 7\n"));
  const fs::path json = dir.write(
      "agent.json",
      R"({"defaultModel":"openai/gpt-4o","providers":[{"name":"openai","apiKey":"sk-j",)"
      R"("models":[{"id":"gpt-4o"}]}]})");
  // Backs the "~/conf/agent.hcl" case, because HOME points at dir/home below.
  dir.write("home/conf/agent.hcl", agent_hcl());
  ScopedHome home(dir.path() / "home");

  struct Case {
    std::string source;
    uint64_t max_tool_rounds;
  };
  const std::vector<Case> cases = {
      {agent_hcl(), 50},
      {hcl.string(), 7},
      {json.string(), 50},
      {"~/conf/agent.hcl", 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto agent = create_on_plain_thread(c.source);
    ASSERT_TRUE(agent) << agent.error().to_string();
    const Agent& a = **agent;
    EXPECT_EQ(a.code_config().default_model, "openai/gpt-4o");
    EXPECT_NE(a.llm_client(), nullptr);
    EXPECT_EQ(a.agent_config().max_tool_rounds, c.max_tool_rounds);
    // Without MCP servers there is no manager and no tool.
    EXPECT_EQ(a.global_mcp(), nullptr);
    EXPECT_TRUE(a.global_mcp_tools().empty());
  }
}

// Each case gives an error kind, an expected text, and whether only a prefix of the text is
// compared.
TEST(AgentCreate, FailureTexts) {
  TempDir dir;
  const fs::path broken = dir.write("broken.hcl", "providers {\n");
  const fs::path keyless = dir.write(
      "keyless.hcl", "default_model = \"anthropic/claude-x\"\n" + providers_hcl());
  const std::string missing = (dir.path() / "missing.json").string();
  // HOME is the temp dir itself, so "~/absent.hcl" must be reported expanded as dir/absent.hcl.
  ScopedHome home(dir.path());
  const std::string kNoModel =
      "default_model must be set in 'provider/model' format with a valid API key";

  struct Case {
    std::string source;
    CodeError::Kind kind;
    std::string text;
    bool prefix_only;
  };
  // A file that is not found is a Config error. Parse failures and a missing or unusable default
  // model are Internal errors.
  const std::vector<Case> cases = {
      {missing, CodeError::Kind::Config, "Config error: Config file not found: " + missing, false},
      {"~/absent.hcl", CodeError::Kind::Config,
       "Config error: Config file not found: " + (dir.path() / "absent.hcl").string(), false},
      {broken.string(), CodeError::Kind::Internal,
       "Failed to load config: " + broken.string() + ": Config error: Failed to parse HCL config " +
           broken.string() + ": Config error: Failed to parse HCL: ",
       true},
      {"this is { not hcl", CodeError::Kind::Internal,
       "Failed to parse config as HCL string: Config error: Failed to parse HCL: ", true},
      {"providers = []\n", CodeError::Kind::Internal, kNoModel, false},
      {"default_model = \"gpt-4o\"\n" + providers_hcl(), CodeError::Kind::Internal, kNoModel,
       false},
      {keyless.string(), CodeError::Kind::Internal, kNoModel, false},
      // A provider without a built-in endpoint needs a base URL; the cause says so.
      {"default_model = \"local/m\"\nproviders {\n name = \"local\"\n api_key = \"k\"\n"
       " models { id = \"m\" }\n}\n",
       CodeError::Kind::Internal, kNoModel + ": Config error: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto agent = create_on_plain_thread(c.source);
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().kind(), c.kind);
    const std::string text = agent.error().to_string();
    // Prefix cases end where the parser's own detail starts, so only the part this code writes is
    // pinned.
    if (c.prefix_only) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

// Servers a, b, off (disabled) and c are configured in that order, and "late" is only offered by
// the manager.
TEST(AgentCreate, ConnectsEnabledServersInOrderAndSkipsFailures) {
  auto manager = std::make_shared<FakeMcpManager>();
  // Maps each server name to the tools it offers; servers in `failing` have their connect fail.
  manager->offered = {{"a", {"t1", "t2"}}, {"b", {"x"}}, {"c", {"t3"}}, {"late", {"t4"}}};
  manager->failing = {"b"};
  AgentServices services;
  services.make_mcp_manager = [manager] { return manager; };
  const std::string source = agent_hcl(mcp_server_hcl("a") + mcp_server_hcl("b") +
                                       mcp_server_hcl("off", false) + mcp_server_hcl("c"));

  log::CaptureSink sink("warn");
  auto agent = create_on_plain_thread(source, services);
  ASSERT_TRUE(agent) << agent.error().to_string();
  EXPECT_EQ((*agent)->global_mcp(), manager);
  // Each enabled server is registered and then connected, in config order. "off" is never touched,
  // and b's failure does not stop c.
  EXPECT_EQ(manager->calls(), (std::vector<std::string>{"register a", "connect a", "register b",
                                                         "connect b", "register c", "connect c"}));
  // Only a's and c's tools are listed, one entry per tool and server; failed b contributes none.
  EXPECT_EQ((*agent)->global_mcp_tools(),
            (McpServerTools{{"a", {"t1", {}, {}}}, {"a", {"t2", {}, {}}}, {"c", {"t3", {}, {}}}}));

  std::vector<log::Event> warnings = sink.events();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Failed to connect to MCP server — skipping");
  EXPECT_EQ(warnings[0].target, "ovrin_code_core::agent_api");
  ASSERT_NE(warnings[0].field("server"), nullptr);
  EXPECT_EQ(std::get<std::string>(*warnings[0].field("server")), "b");
  EXPECT_EQ(std::get<std::string>(*warnings[0].field("error")), "unreachable: b");

  // A server connected later (by a session) shows up after a refresh.
  manager->add_config("late");
  auto late = rt::block_on(manager->connect("late"));
  ASSERT_TRUE(late && *late);
  // The agent keeps its own list, so a connection made behind its back does not show until
  // refresh_mcp_tools.
  EXPECT_EQ((*agent)->global_mcp_tools().size(), 3u);
  ASSERT_TRUE(rt::block_on((*agent)->refresh_mcp_tools()));
  EXPECT_EQ((*agent)->global_mcp_tools().size(), 4u);
}

// A factory that yields an empty handle does not fail creation. The agent is built without a
// manager, and exactly one warning is logged for the configured server.
TEST(AgentCreate, ConfiguredServersWithoutAnMcpClientAreSkipped) {
  AgentServices services;
  services.make_mcp_manager = [] { return McpManagerHandle{}; };
  log::CaptureSink sink("warn");
  auto agent = create_on_plain_thread(agent_hcl(mcp_server_hcl("a")), services);
  ASSERT_TRUE(agent) << agent.error().to_string();
  EXPECT_EQ((*agent)->global_mcp(), nullptr);
  EXPECT_EQ(sink.events().size(), 1u);
}

}  // namespace
}  // namespace ovrin::code
