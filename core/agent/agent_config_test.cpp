/*
 * Checks that AgentConfig's defaults are as declared, field by field. Also checks that a copy
 * shares the service handles and tool definitions with its original, and that reassigning the
 * copy's fields leaves the original unchanged.
 */
#include "core/agent/agent_config.hpp"

#include <gtest/gtest.h>

namespace ovrin::code {
namespace {

TEST(AgentConfig, Defaults) {
  AgentConfig c;
  EXPECT_FALSE(c.tool_timeout_ms);
  EXPECT_TRUE(c.tools.empty());
  EXPECT_TRUE(c.context_providers.empty());
  EXPECT_EQ(c.prompt_slots, SystemPromptSlots{});
  EXPECT_FALSE(c.tool_selector);
  EXPECT_EQ(c.max_tool_rounds, 50u);
  EXPECT_EQ(c.security_provider, nullptr);
  EXPECT_EQ(c.permission_checker, nullptr);
  EXPECT_EQ(c.confirmation_manager, nullptr);
  EXPECT_EQ(c.hook_executor, nullptr);
  EXPECT_EQ(c.max_context_tokens, 200'000u);
  EXPECT_EQ(c.memory, nullptr);
  EXPECT_EQ(c.max_parse_retries, 2u);
  EXPECT_EQ(c.circuit_breaker_threshold, 3u);
  EXPECT_FLOAT_EQ(c.auto_compact_threshold, 0.8f);
  EXPECT_EQ(c.max_continuation_turns, 3u);
  EXPECT_FALSE(c.planning);
  EXPECT_FALSE(c.goal_tracking);
  EXPECT_FALSE(c.auto_compact);
  EXPECT_TRUE(c.continuation_enabled);
}

// Allows every call, so the test has a non-null service handle whose pointer identity can be
// compared across copies.
class AllowAll final : public PermissionChecker {
 public:
  PermissionDecision check(std::string_view, const json::Value&) const override {
    return PermissionDecision::Allow;
  }
};

TEST(AgentConfig, CopiesShareServicesAndStayApart) {
  AgentConfig base;
  base.permission_checker = std::make_shared<AllowAll>();
  base.tools = {{"read", "Read a file", json::Value()}};
  // A plain copy: equality holds, and both the checker pointer and the shared tool storage are the
  // same objects as in base.
  AgentConfig run = base;
  EXPECT_EQ(run, base);
  EXPECT_EQ(run.permission_checker.get(), base.permission_checker.get());
  EXPECT_EQ(run.tools.shared(), base.tools.shared());

  // The copy changes its tools by assigning a new list built from to_vector, not by editing in
  // place; base keeps its single tool.
  ToolDefinitions::List more = run.tools.to_vector();
  more.push_back({"bash", "Run", json::Value()});
  run.tools = std::move(more);
  run.prompt_slots.extra = "more";
  EXPECT_NE(run, base);
  EXPECT_EQ(base.tools.size(), 1u);
  EXPECT_FALSE(base.prompt_slots.extra);
}

}  // namespace
}  // namespace ovrin::code
