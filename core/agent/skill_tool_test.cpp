/*
 * Exercises the Skill tool on the shared loop fixture with a scripted model that answers in push
 * order. The tests cover argument shapes, the combined permission table, grant rules and child
 * configuration, the prompts the child sends, metadata and error messages, grants that narrow but
 * never widen the session, and cancellation ending a hanging child call. SkillFixture registers
 * "review", with read and git-only bash grants, and "bare", with none. It records every model
 * request, so tests can inspect the child's system prompt and messages by request position.
 */
#include "core/agent/skill_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/agent/loop_test_support.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code::testing {
namespace {

// The parse result is dereferenced unchecked, so every test text must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

SkillHandle skill(std::string name, std::optional<std::string> allowed) {
  Skill s;
  s.name = std::move(name);
  s.description = "Checks things";
  // The CRLF in the content lets tests confirm the role text carries the content bytes unchanged.
  s.content = "# Review\r\nLook closely.";
  s.allowed_tools = std::move(allowed);
  return std::make_shared<const Skill>(std::move(s));
}

// The text of every tool result the model was shown, in order.
std::vector<std::string> tool_results(const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const Request& r : requests) {
    for (const Message& m : r.messages) {
      for (const ContentBlock& b : m.content) {
        // Only results whose content is a plain string are collected; other content forms are
        // skipped.
        if (const auto* t = std::get_if<ToolResultBlock>(&b)) {
          if (const auto* text = std::get_if<std::string>(&t->content)) out.push_back(*text);
        }
      }
    }
  }
  return out;
}

struct SkillFixture : LoopFixture {
  SkillRegistryHandle registry = SkillRegistry::create();

  SkillFixture() {
    registry->register_skill(skill("review", "read(*), bash(git:*)"));
    registry->register_skill(skill("bare", std::nullopt));
    llm->record_requests(true);
  }
  // Registers the tool over the configuration as it stands.
  void add_skill_tool() {
    // The tool copies config at this point, so later edits to f.config reach only the parent run;
    // GrantsNarrowTheSessionNeverWiden relies on this.
    add_tool(std::make_shared<SkillTool>(config, registry, std::make_shared<LlmClientSlot>(llm),
                                         executor));
  }
};

TEST(SkillTool, ArgumentShapes) {
  using A = std::optional<SkillToolArgs>;
  // Cases pin the rules: the first alias present wins, a non-string skill_name falls through to
  // "arguments", a non-object "input" stops the search, a non-string prompt hides "query", and a
  // string "input" counts as a bare name.
  const std::vector<std::pair<std::string_view, A>> cases = {
      {R"("review")", SkillToolArgs{"review", std::nullopt}},
      {R"({"skill_name":"review","prompt":"p"})", SkillToolArgs{"review", "p"}},
      {R"({"name":"review"})", SkillToolArgs{"review", std::nullopt}},
      {R"({"skillName":"a","name":"b","query":"q"})", SkillToolArgs{"a", "q"}},
      {R"({"input":{"skillName":"review","query":"q"}})", SkillToolArgs{"review", "q"}},
      {R"({"skill_name":1,"arguments":{"skill_name":"nested"}})", SkillToolArgs{"nested", std::nullopt}},
      {R"({"prompt":"only"})", std::nullopt},
      {R"({"input":1,"arguments":{"skill_name":"x"}})", std::nullopt},
      {R"({"skill_name":"review","prompt":1,"query":"q"})", SkillToolArgs{"review", std::nullopt}},
      {R"({"input":"as text"})", SkillToolArgs{"as text", std::nullopt}},
      {"1", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
  };
  // The input text is streamed with each failure so the failing case is named.
  for (const auto& [text, want] : cases) EXPECT_EQ(SkillToolArgs::read(parse(text)), want) << text;
}

TEST(SkillTool, NarrowedDecisions) {
  using D = PermissionDecision;
  const auto checker = [](D d) { return std::make_shared<FakePermissions>(d); };
  struct Case {
    std::optional<D> session;  // none: no checker, which counts as ask
    D skill;
    D want;
  };
  // The rows follow one order: a deny from either side wins, then a skill ask, else the session's
  // decision, with a missing session acting as ask.
  const std::vector<Case> cases = {
      {D::Allow, D::Allow, D::Allow}, {D::Allow, D::Deny, D::Deny},
      {D::Deny, D::Allow, D::Deny},   {D::Ask, D::Allow, D::Ask},
      {D::Ask, D::Deny, D::Deny},     {std::nullopt, D::Allow, D::Ask},
      {std::nullopt, D::Deny, D::Deny}, {D::Allow, D::Ask, D::Ask},
  };
  for (const Case& c : cases) {
    NarrowedPermissionChecker narrowed(c.session ? checker(*c.session) : nullptr, checker(c.skill));
    EXPECT_EQ(narrowed.check("read", json::Value::object()), c.want);
  }
}

TEST(SkillTool, RecordsAndGrantRules) {
  SkillFixture f;
  SkillTool tool(f.config, f.registry, std::make_shared<LlmClientSlot>(f.llm), f.executor);
  EXPECT_EQ(tool.name(), "Skill");
  EXPECT_TRUE(tool.description().find(
                  R"(canonical shape {"skill_name":"<skill-name>","prompt":"<optional prompt>"}. )") !=
              std::string::npos);
  EXPECT_EQ(json::to_string(tool.parameters()["required"]), R"(["skill_name"])");

  Skill s = *skill("s", "read(*), grep(src/**), read(*)");
  const PermissionPolicy p = skill_grant_policy(s);
  ASSERT_EQ(p.allow.size(), 2u);
  EXPECT_EQ(p.allow[0].rule, "grep(src/**)");
  EXPECT_EQ(p.allow[1].rule, "read");
  EXPECT_EQ(p.default_decision, PermissionDecision::Deny);
  const AgentConfig child = tool.child_config(s, f.workspace.str());
  EXPECT_EQ(child.prompt_slots.role,
            "You are executing the 's' skill.\n\nChecks things\n\n# Review\r\nLook closely.");
  ASSERT_TRUE(child.skill_registry->get("s"));
  // The gate copy keeps grep, while bash stays refused because "s" grants no bash at all.
  EXPECT_TRUE(child.skill_registry->get("s")->allows_tool("grep"));
  EXPECT_FALSE(child.skill_registry->get("s")->allows_tool("bash"));
}

TEST(SkillTool, ChildRunPromptRoleAndMetadata) {
  SkillFixture f;
  f.add_skill_tool();
  // Replies are consumed in order: the parent's Skill call, the child's final text, then the
  // parent's final text. So requests[1] is the child's only request.
  f.llm->push(reply(tool_reply({use("c1", "Skill", parse(R"({"skill_name":"review"})"))})));
  f.llm->push(reply(text_reply("child says hi", 7)));
  f.llm->push(reply(text_reply("parent done")));
  auto out = f.run("go", false);
  ASSERT_TRUE(out.result) << out.result.error().long_form();
  EXPECT_EQ(out.result->text, "parent done");

  const std::vector<Request> requests = f.llm->requests();
  ASSERT_EQ(requests.size(), 3u);
  const Request& child = requests[1];
  ASSERT_TRUE(child.system);
  EXPECT_TRUE(child.system->starts_with(
      "You are executing the 'review' skill.\n\nChecks things\n\n# Review\r\nLook closely. You "
      "operate in an agentic loop"))
      << *child.system;
  // With no prompt given, the child receives the single default message naming the skill.
  ASSERT_EQ(child.messages.size(), 1u);
  EXPECT_EQ(json::to_string(json::to_value(child.messages[0].content)),
            R"([{"text":"Execute the 'review' skill","type":"text"}])");

  const std::string shown = json::to_string(json::to_value(requests[2].messages));
  // The child's answer reaches the parent's next request as the Skill tool result.
  EXPECT_NE(shown.find("child says hi"), std::string::npos);
}

TEST(SkillTool, MetadataAndErrors) {
  SkillFixture f;
  SkillTool tool(f.config, f.registry, std::make_shared<LlmClientSlot>(f.llm), f.executor);
  f.llm->push(reply(text_reply("done", 7)));
  ToolContext ctx = ToolContext::create(f.workspace.str());
  json::Value args = parse(R"({"skill_name":"bare","prompt":"do it"})");
  auto ran = rt::block_on(tool.execute(args, ctx));
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ((*ran)->content, "done");
  EXPECT_TRUE((*ran)->success);
  EXPECT_EQ(json::to_string(*(*ran)->metadata),
            R"({"skill_name":"bare","tool_calls":0,"usage":{"cache_read_tokens":null,)"
            R"("cache_write_tokens":null,"completion_tokens":5,"prompt_tokens":7,"total_tokens":12}})");
  // The supplied prompt replaces the default child message.
  EXPECT_EQ(json::to_string(json::to_value(f.llm->requests().back().messages[0].content)),
            R"([{"text":"do it","type":"text"}])");

  json::Value bad = parse(R"({"prompt":"x"})");
  auto missing = rt::block_on(tool.execute(bad, ctx));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ((*missing).error().message(), "missing field 'skill_name'");
  json::Value unknown = parse(R"("Review")");
  auto absent = rt::block_on(tool.execute(unknown, ctx));
  ASSERT_TRUE(absent && !*absent);
  EXPECT_EQ((*absent).error().message(), "Skill 'Review' not found");
}

TEST(SkillTool, GrantsNarrowTheSessionNeverWiden) {
  struct Case {
    const char* label;
    PermissionCheckerHandle session;
    const char* call;
    bool refused;
  };
  // "review" grants bash only for git commands. "git --version" runs, "ls" is refused by the skill
  // policy, and a session deny on bash wins even over a matching grant.
  const std::vector<Case> cases = {
      {"pattern grant runs its command", allow_all(), R"({"command":"git --version"})", false},
      {"pattern grant refuses another command", allow_all(), R"({"command":"ls"})", true},
      {"session deny beats the grant",
       std::make_shared<FakePermissions>(PermissionDecision::Allow,
                                         std::map<std::string, PermissionDecision>{
                                             {"bash", PermissionDecision::Deny}}),
       R"({"command":"git --version"})", true},
  };
  for (const Case& c : cases) {
    SkillFixture f;
    f.config.permission_checker = c.session;
    f.add_skill_tool();
    // Reset after the tool has captured the session checker, so the Skill call itself is allowed
    // while the child keeps the case's checker.
    f.config.permission_checker = allow_all();  // the parent may call Skill
    f.llm->push(reply(tool_reply({use("c1", "Skill", parse(R"({"skill_name":"review"})"))})));
    f.llm->push(reply(tool_reply({use("c2", "bash", parse(c.call))})));
    f.llm->push(reply(text_reply("child done")));
    f.llm->push(reply(text_reply("parent done")));
    auto out = f.run("go", false);
    ASSERT_TRUE(out.result) << c.label;
    // The child's bash result is the first tool result any request shows, since the parent sees
    // the Skill output only afterwards.
    const std::vector<std::string> results = tool_results(f.llm->requests());
    ASSERT_FALSE(results.empty()) << c.label;
    const bool denied =
        results.front().find("Permission denied: Tool 'bash' is blocked by permission policy.") !=
        std::string::npos;
    EXPECT_EQ(denied, c.refused) << c.label << ": " << results.front();
  }
}

// A model whose request cancels the run's token, then waits until abandoned.
class HangingLlm final : public LlmClient {
 public:
  explicit HangingLlm(rt::CancellationToken token) : token_(std::move(token)) {}
  rt::Task<Result<LlmResponse, GeneralError>> complete(
      std::span<const Message>, std::optional<std::string>, std::span<const ToolDefinition>,
      std::optional<ToolChoice>) const override {
    // Cancels the caller's token from inside the child's own model request, so cancellation
    // arrives mid child run.
    token_.cancel();
    co_await rt::sleep(std::chrono::hours(1));
    co_return unexpected(GeneralError("woke"));
  }
  rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>> complete_streaming(
      std::span<const Message>, std::optional<std::string>, std::span<const ToolDefinition>,
      std::optional<ToolChoice>, std::optional<rt::CancellationToken>) const override {
    co_return unexpected(GeneralError("no streams"));
  }

 private:
  rt::CancellationToken token_;
};

TEST(SkillTool, CancellingTheRunEndsTheChildModelCall) {
  SkillFixture f;
  rt::CancellationToken token;
  auto hanging = std::make_shared<HangingLlm>(token);
  SkillTool tool(f.config, f.registry, std::make_shared<LlmClientSlot>(hanging), f.executor);
  ToolContext ctx = ToolContext::create(f.workspace.str());
  ctx.cancel = token;
  json::Value args = parse(R"("bare")");
  // The timeout turns a child that ignores cancellation into a failed assertion instead of a hung
  // test.
  auto ran = rt::block_on(rt::timeout(std::chrono::seconds(20), tool.execute(args, ctx)));
  ASSERT_TRUE(ran);
  ASSERT_TRUE(*ran) << "the child run outlived the cancel";
  ASSERT_FALSE(**ran);
  // The cancellation surfaces as a tool error, not as a test timeout or a child result.
  EXPECT_EQ((**ran).error().message(), "Operation cancelled by user");
}

}  // namespace
}  // namespace ovrin::code::testing
