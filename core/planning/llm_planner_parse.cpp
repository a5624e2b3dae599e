/*
 * Implements the model-free half of the planner: turning model replies into goals, plans and
 * verdicts, building the achievement question, and the fallbacks used without a model. Every
 * parser goes through read_reply, which narrows the reply with extract_json, decodes it into a
 * response type and wraps any decode error under a fixed message. Plan parsing then maps the
 * decoded steps onto Task values and normalises complexity. fallback_plan sizes its step list from
 * the prompt's byte length.
 */
#include "core/planning/llm_planner.hpp"

#include <algorithm>
#include <cstddef>

#include "platform/text/template.hpp"
#include "platform/json/codec.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

namespace {

template <class T>
Result<T, GeneralError> read_reply(std::string_view reply, std::string_view failure) {
  // Decoding the narrowed text lets fenced or chatty replies through, but anything else left
  // between the outer braces still fails.
  auto parsed = json::from_str<T>(LlmPlanner::extract_json(reply));
  if (!parsed) {
    return unexpected(
        GeneralError(std::string(failure), GeneralError::from_json(std::move(parsed).error())));
  }
  return std::move(*parsed);
}

// Exact, case-sensitive match, so "complex", "Very Complex" or an empty text all land on Medium.
Complexity complexity_from_text(std::string_view text) {
  if (text == "Simple") return Complexity::Simple;
  if (text == "Complex") return Complexity::Complex;
  if (text == "VeryComplex") return Complexity::VeryComplex;
  return Complexity::Medium;
}

// Thresholds are exclusive upper bounds: 49 bytes is Simple, 50 is Medium, and 300 or more is
// VeryComplex.
Complexity complexity_from_length(std::size_t bytes) {
  if (bytes < 50) return Complexity::Simple;
  if (bytes < 150) return Complexity::Medium;
  if (bytes < 300) return Complexity::Complex;
  return Complexity::VeryComplex;
}

std::size_t fallback_step_count(Complexity c) {
  switch (c) {
    case Complexity::Simple:
      return 2;
    case Complexity::Medium:
      return 4;
    case Complexity::Complex:
      return 7;
    case Complexity::VeryComplex:
      return 10;
  }
  // Reached only if c holds a value outside the four enumerators.
  return 2;
}

}  // namespace

std::string LlmPlanner::achievement_check_message(const AgentGoal& goal, std::string_view state) {
  std::string criteria;
  // For an empty list nothing is appended, leaving "Success Criteria: " followed directly by the
  // next line break.
  for (std::size_t i = 0; i < goal.success_criteria.size(); ++i) {
    if (i > 0) criteria += "; ";
    criteria += goal.success_criteria[i];
  }
  std::string out = "Goal: " + goal.description + "\nSuccess Criteria: " + criteria;
  out += "\nCurrent State: ";
  out += state;
  return out;
}

std::string_view LlmPlanner::extract_json(std::string_view reply) {
  std::string_view trimmed = text::trim(reply);
  std::size_t open = trimmed.find('{');
  // With no opening brace, or a closing brace only before it, the trimmed reply is returned whole
  // and left for the decoder to reject.
  if (open == std::string_view::npos) return trimmed;
  std::size_t close = trimmed.rfind('}');
  if (close == std::string_view::npos || close < open) return trimmed;
  // Inclusive span: for "x {a} y", open is 2 and close is 4, giving the 3 bytes "{a}".
  return trimmed.substr(open, close - open + 1);
}

Result<AgentGoal, GeneralError> LlmPlanner::parse_goal(std::string_view reply) {
  auto response = read_reply<GoalResponse>(reply, "Failed to parse goal JSON from LLM response");
  if (!response) return unexpected(std::move(response).error());
  return AgentGoal::make(std::move(response->description))
      .with_criteria(std::move(response->success_criteria));
}

Result<ExecutionPlan, GeneralError> LlmPlanner::parse_plan(std::string_view reply) {
  auto parsed = read_reply<PlanResponse>(reply, "Failed to parse plan JSON from LLM response");
  if (!parsed) return unexpected(std::move(parsed).error());
  PlanResponse& response = *parsed;
  ExecutionPlan plan;
  plan.goal = std::move(response.goal);
  plan.complexity = complexity_from_text(response.complexity);
  plan.steps.reserve(response.steps.size());
  for (StepResponse& step : response.steps) {
    Task task = Task::make(std::move(step.id), std::move(step.description));
    task.tool = std::move(step.tool);
    task.dependencies = std::move(step.dependencies);
    task.success_criteria = std::move(step.success_criteria);
    plan.steps.push_back(std::move(task));
  }
  // The estimate is the decoded step count, not anything the reply states.
  plan.estimated_steps = plan.steps.size();
  // push_required_tool drops repeats, so ["bash","read","bash"] becomes ["bash","read"] in
  // first-seen order.
  for (std::string& tool : response.required_tools) plan.push_required_tool(std::move(tool));
  return plan;
}

Result<AchievementResponse, GeneralError> LlmPlanner::parse_achievement(std::string_view reply) {
  auto response = read_reply<AchievementResponse>(
      reply, "Failed to parse achievement JSON from LLM response");
  if (!response) return unexpected(std::move(response).error());
  // Out-of-range progress is clamped, not rejected: 1.7 becomes 1.0 and -0.2 becomes 0.0.
  response->progress = std::clamp(response->progress, 0.0f, 1.0f);
  return std::move(*response);
}

AgentGoal LlmPlanner::fallback_goal(std::string_view prompt) {
  return AgentGoal::make(std::string(prompt))
      .with_criteria({"Task is completed successfully", "All requirements are met"});
}

ExecutionPlan LlmPlanner::fallback_plan(std::string_view prompt) {
  ExecutionPlan plan;
  plan.goal = std::string(prompt);
  plan.complexity = complexity_from_length(prompt.size());
  std::size_t count = fallback_step_count(plan.complexity);
  plan.steps.reserve(count);
  // Steps are numbered from 1 and carry no dependencies.
  for (std::size_t n = 1; n <= count; ++n) {
    std::string number = std::to_string(n);
    plan.steps.push_back(Task::make(
        "step-" + number,
        text::render_template("Execute step {step_num} of the plan\r\n", {{"step_num", number}})));
  }
  plan.estimated_steps = count;
  return plan;
}

AchievementResponse LlmPlanner::fallback_achievement(const AgentGoal& goal, std::string_view text) {
  std::string lower = text::to_lower(text);
  for (std::string_view word : {"complete", "done", "finished"}) {
    // This is a plain substring match on the lower-cased text, so the word also counts inside
    // longer words.
    if (lower.find(word) != std::string::npos) return AchievementResponse{true, 1.0f, {}};
  }
  // Without a keyword, the goal's own progress and full criteria list are echoed back unchanged.
  return AchievementResponse{false, goal.progress, goal.success_criteria};
}

}  // namespace ovrin::code
