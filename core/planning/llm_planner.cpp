/*
 * Sends each of the planner's three questions to the model through one shared helper and hands the
 * reply text to the matching parser. Each public coroutine awaits ask with its own system text and
 * failure message. If the call fails it returns the wrapped error; otherwise it returns whatever
 * the parser yields, a value or a parse error.
 */
#include "core/planning/llm_planner.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::code {

namespace {

// One user message, the fixed system text, no tools; the reply's text or the wrapped error.
rt::Task<Result<std::string, GeneralError>> ask(const LlmClient& client, std::string_view system,
                                                std::string user, std::string_view failure) {
  // The whole question travels as a single user turn.
  const std::vector<Message> messages{Message::user(std::move(user))};
  std::optional<std::string> system_text{std::string(system)};
  // An empty span, so no tools are offered to the model.
  const std::span<const ToolDefinition> no_tools;
  Result<LlmResponse, GeneralError> reply =
      co_await client.complete(messages, std::move(system_text), no_tools);
  // The client's error becomes the cause under the caller-supplied message.
  if (!reply) co_return unexpected(GeneralError(std::string(failure), std::move(reply).error()));
  co_return reply->text();
}

}  // namespace

rt::Task<Result<AgentGoal, GeneralError>> LlmPlanner::extract_goal(LlmClientHandle client,
                                                                  std::string prompt) {
  Result<std::string, GeneralError> text =
      co_await ask(*client, kGoalExtractionSystem, std::move(prompt),
                   "LLM call failed during goal extraction");
  if (!text) co_return unexpected(std::move(text).error());
  co_return parse_goal(*text);
}

rt::Task<Result<ExecutionPlan, GeneralError>> LlmPlanner::create_plan(LlmClientHandle client,
                                                                     std::string prompt) {
  Result<std::string, GeneralError> text = co_await ask(
      *client, kPlanCreationSystem, std::move(prompt), "LLM call failed during plan creation");
  if (!text) co_return unexpected(std::move(text).error());
  co_return parse_plan(*text);
}

rt::Task<Result<AchievementResponse, GeneralError>> LlmPlanner::check_achievement(
    LlmClientHandle client, AgentGoal goal, std::string state) {
  Result<std::string, GeneralError> text =
      co_await ask(*client, kAchievementCheckSystem, achievement_check_message(goal, state),
                   "LLM call failed during achievement check");
  if (!text) co_return unexpected(std::move(text).error());
  co_return parse_achievement(*text);
}

}  // namespace ovrin::code
