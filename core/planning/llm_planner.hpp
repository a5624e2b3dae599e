// The planner of execution with planning: its three model calls - goal extraction, plan
// creation and the achievement check, each one non-streaming completion with a fixed system
// text and no tools - and what needs no model: reading the replies into a goal, a plan or a
// verdict, and the model-free fallbacks (llm_planner_parse.cpp). Stateless; every function is
// safe from any thread and calls may overlap.
#pragma once

#include <string>
#include <string_view>

#include "core/llm/llm_client.hpp"
#include "core/records/error.hpp"
#include "core/records/planning.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

class LlmPlanner {
 public:
  // System texts of the three questions; every line, the last included, ends with CR LF.
  static constexpr std::string_view kGoalExtractionSystem =
      "You are a goal extraction assistant. Given a task description, extract the primary goal "
      "and measurable success criteria. Respond with JSON only, no markdown fences. Use this "
      "schema:\r\n"
      "{\"description\": \"...\", \"success_criteria\": [\"criterion 1\", \"criterion 2\"]}\r\n";
  static constexpr std::string_view kPlanCreationSystem =
      "You are a planning assistant. Given a task description, create a structured execution "
      "plan. Respond with JSON only, no markdown fences. Use this schema:\r\n"
      "{\"goal\": \"...\", \"complexity\": \"Simple|Medium|Complex|VeryComplex\", \"steps\": "
      "[{\"id\": \"step-1\", \"description\": \"...\", \"tool\": \"bash|read|write|...\", "
      "\"dependencies\": [], \"success_criteria\": \"...\"}], \"required_tools\": [\"bash\", "
      "\"read\"]}\r\n";
  static constexpr std::string_view kAchievementCheckSystem =
      "You are an evaluation assistant. Given a goal with success criteria and the current "
      "state, evaluate progress. Respond with JSON only, no markdown fences. Use this "
      "schema:\r\n"
      "{\"achieved\": true|false, \"progress\": 0.0-1.0, \"remaining_criteria\": [\"...\"]}\r\n";

  // "Goal: {}\nSuccess Criteria: {}\nCurrent State: {}": the description, the criteria joined
  // with "; ", the text judged. LF line breaks, none at the end.
  static std::string achievement_check_message(const AgentGoal& goal, std::string_view state);

  // The reply trimmed of white space, cut to run from its first "{" through its last "}" when
  // both exist in that order. Nothing else is repaired.
  static std::string_view extract_json(std::string_view reply);

  // Errors carry the reader's error as their cause.
  // "Failed to parse goal JSON from LLM response"
  static Result<AgentGoal, GeneralError> parse_goal(std::string_view reply);
  // "Failed to parse plan JSON from LLM response". Unknown complexity texts mean Medium;
  // repeated required tools are dropped; step tools are not added to them.
  static Result<ExecutionPlan, GeneralError> parse_plan(std::string_view reply);
  // "Failed to parse achievement JSON from LLM response". Progress is clamped to 0..1.
  static Result<AchievementResponse, GeneralError> parse_achievement(std::string_view reply);

  // The prompt as description, criteria "Task is completed successfully" and "All
  // requirements are met".
  static AgentGoal fallback_goal(std::string_view prompt);
  // 2, 4, 7 or 10 independent steps "step-{n}" by the prompt's byte length (under 50, 150, 300,
  // or longer), each "Execute step {n} of the plan\r\n".
  static ExecutionPlan fallback_plan(std::string_view prompt);
  // Achieved when the lower-cased text contains "complete", "done" or "finished"; otherwise
  // the goal's progress with all its criteria remaining.
  static AchievementResponse fallback_achievement(const AgentGoal& goal, std::string_view text);

  // One completion each. A failed model call fails with "LLM call failed during goal
  // extraction" (plan creation, achievement check) over the client's error; an unreadable reply
  // with the parser's error. The reply's usage is not reported anywhere.
  static rt::Task<Result<AgentGoal, GeneralError>> extract_goal(LlmClientHandle client,
                                                                std::string prompt);
  static rt::Task<Result<ExecutionPlan, GeneralError>> create_plan(LlmClientHandle client,
                                                                   std::string prompt);
  static rt::Task<Result<AchievementResponse, GeneralError>> check_achievement(
      LlmClientHandle client, AgentGoal goal, std::string state);
};

}  // namespace ovrin::code
