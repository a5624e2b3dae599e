/*
 * Tests how session_for_agent merges an agent definition into session options: what the definition
 * fills in, what the caller's options override, and how rules and models behave at their edges. It
 * also covers loading agent directories at setup and registering more on a live session. Each test
 * builds an agent from the shared test configuration. Sessions are opened from a plain thread,
 * because the blocking entry points refuse to wait on a runtime worker.
 */
#include "core/session/agent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/permissions/permission.hpp"
#include "core/session/setup_test_support.hpp"

namespace ovrin::code {
namespace {

using namespace setup_testing;

// Arguments for a "bash" call running ls, used to probe what a permission checker decides.
const json::Value kLs = json::Value::object({{"command", json::Value("ls")}});

// A creation failure is recorded as a test failure and returns null, so each test's ASSERT_TRUE
// stops it early.
AgentHandle make_agent() {
  auto agent = Agent::create_blocking(agent_hcl());
  if (!agent) ADD_FAILURE() << agent.error().to_string();
  return agent ? *agent : nullptr;
}

// out stays empty until the lambda fills it. Dereferencing it assumes on_plain_thread has run the
// lambda before returning.
Result<SessionHandle, CodeError> open_as(const Agent& agent, const fs::path& ws,
                                         const AgentDefinition& def,
                                         std::optional<SessionOptions> options = std::nullopt) {
  std::optional<Result<SessionHandle, CodeError>> out;
  on_plain_thread(
      [&] { out.emplace(agent.session_for_agent(ws.string(), def, std::move(options))); });
  return std::move(*out);
}

TEST(SessionForAgent, TheDefinitionFillsWhatTheOptionsLeaveUnset) {
  TempDir dir;
  AgentHandle agent = make_agent();
  ASSERT_TRUE(agent);
  AgentDefinition def("reviewer", "reviews code");
  // A single deny rule is enough to make the definition install a checker.
  def.permissions.deny.push_back(PermissionRule::parse("bash"));
  def.max_steps = 0;  // copied as it is, zero included
  def.model = AgentModelConfig{"gpt-4o", "openai"};
  def.prompt = "Review only.";

  auto s = open_as(*agent, dir.path(), def);
  ASSERT_TRUE(s) << s.error().to_string();
  const AgentConfig& c = (*s)->config();
  ASSERT_NE(c.permission_checker, nullptr);
  // The deny rule for bash refuses even a harmless ls.
  EXPECT_EQ(c.permission_checker->check("bash", kLs), PermissionDecision::Deny);
  EXPECT_EQ(c.max_tool_rounds, 0u);
  EXPECT_EQ((*s)->model_name(), "openai/gpt-4o");
  // The definition's prompt comes first in the extra slot, followed by the skills section that
  // building the session appends.
  EXPECT_TRUE(c.prompt_slots.extra->starts_with("Review only.\n\n# Available Skills\r\n"));
}

TEST(SessionForAgent, OptionsTheCallerSetWin) {
  TempDir dir;
  AgentHandle agent = make_agent();
  ASSERT_TRUE(agent);
  AgentDefinition def("reviewer", "reviews code");
  def.permissions.deny.push_back(PermissionRule::parse("bash"));
  def.max_steps = 3;
  def.model = AgentModelConfig{"claude-x", std::nullopt};  // anthropic has no key: would fail
  def.prompt = "Review only.";

  SessionOptions options;
  // The caller's permissive checker replaces the definition's deny rule, so bash is allowed at the
  // check below.
  options.permission_checker = make_permission_checker(PermissionPolicy::permissive());
  options.max_tool_rounds = 7;
  // This caller model is taken instead of the definition's, which names a provider without a key
  // and would fail.
  options.model = "openai/team/gpt-x";
  options.prompt_slots = SystemPromptSlots{
      .role = "Critic", .guidelines = std::nullopt, .response_style = std::nullopt, .extra = "Mine."};
  auto s = open_as(*agent, dir.path(), def, options);
  ASSERT_TRUE(s) << s.error().to_string();
  const AgentConfig& c = (*s)->config();
  EXPECT_EQ(c.permission_checker->check("bash", kLs), PermissionDecision::Allow);
  EXPECT_EQ(c.max_tool_rounds, 7u);
  EXPECT_EQ((*s)->model_name(), "openai/team/gpt-x");
  EXPECT_TRUE(c.prompt_slots.extra->starts_with("Mine.\n\n# Available Skills\r\n"));
  // The caller's role survives, showing that slots are merged rather than replaced as a whole.
  EXPECT_EQ(c.prompt_slots.role, "Critic");
}

TEST(SessionForAgent, PoliciesAndModelsAtTheirEdges) {
  TempDir dir;
  AgentHandle agent = make_agent();
  ASSERT_TRUE(agent);

  // Ask rules alone still install the policy, so the session asks.
  AgentDefinition asks("asker", "asks first");
  // A policy made only of ask rules still counts as having rules.
  asks.permissions.ask.push_back(PermissionRule::parse("bash"));
  auto s = open_as(*agent, dir.path(), asks);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_NE((*s)->config().permission_checker, nullptr);
  EXPECT_EQ((*s)->config().permission_checker->check("bash", kLs), PermissionDecision::Ask);

  // A definition model without a provider is looked up under "anthropic"; unknown there.
  AgentDefinition unknown("x", "y");
  // No provider is given here, so the lookup becomes "anthropic/gpt-4o".
  unknown.model = AgentModelConfig{"gpt-4o", std::nullopt};
  auto failed = open_as(*agent, dir.path(), unknown);
  ASSERT_FALSE(failed);
  // The Session wording of the not-found error is used, including " in config".
  EXPECT_NE(failed.error().to_string().find(
                "provider 'anthropic' or model 'gpt-4o' not found in config"),
            std::string::npos)
      << failed.error().to_string();
}

// Agent directories given in the options are loaded when the session opens; a directory registered
// later adds to the same registry and can replace entries.
TEST(SessionAgentRegistry, SetUpLoadsTheDirectoriesAndALiveSessionAddsMore) {
  TempDir ws, first, second;
  first.write("agents/explore.md", "---\nname: explore\ndescription: mine\n---\n");
  second.write("agents/a.yaml", "name: a\ndescription: one\n");
  second.write("agents/b.md", "---\nname: b\ndescription: two\n---\nDo b.\n");
  second.write("agents/explore.yml", "name: explore\ndescription: again\n");
  AgentHandle agent = make_agent();
  ASSERT_TRUE(agent);
  SessionOptions options;
  options.agent_dirs.push_back(first.path() / "agents");
  // A bare definition ("x", "y") with no rules, model or prompt changes none of the options.
  auto s = open_as(*agent, ws.path(), AgentDefinition("x", "y"), options);
  ASSERT_TRUE(s) << s.error().to_string();
  const AgentRegistryHandle& registry = (*s)->agent_registry();
  ASSERT_NE(registry, nullptr);
  // The first directory's "explore" is the one found here.
  EXPECT_EQ(registry->get("explore")->description, "mine");
  // "plan" is present even though neither directory defines it.
  EXPECT_TRUE(registry->get("plan"));
  // "a" exists only in the second directory, which is not loaded yet.
  EXPECT_FALSE(registry->get("a"));

  // The capture sink is created before registering, so it sees every registration event.
  log::CaptureSink sink("info");
  // All three files in the second directory register: a.yaml, b.md and explore.yml.
  EXPECT_EQ((*s)->register_agent_dir(second.path() / "agents"), 3u);
  EXPECT_EQ(registry->get("b")->prompt, "Do b.");
  // The later "explore" replaced the earlier one, changing "mine" to "again".
  EXPECT_EQ(registry->get("explore")->description, "again");
  // A missing directory registers nothing and logs no registration event.
  EXPECT_EQ((*s)->register_agent_dir(second.path() / "missing"), 0u);
  int registered = 0;
  for (const log::Event& e : sink.events())
    registered += e.message == "Dynamically registered agent";
  // One event for each of the three agents registered, and none for the missing directory.
  EXPECT_EQ(registered, 3);
}

}  // namespace
}  // namespace ovrin::code
