// The run entry points above the turn loop: plain execution, and execution with planning and
// goal tracking - the planner's calls with their fallbacks, the planning events, the execute
// telemetry and the notifications at the end of a run.
#include "core/agent/agent_loop.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/agent/loop_run.hpp"
#include "core/planning/llm_planner.hpp"
#include "platform/log/log.hpp"

#define OVRIN_EXEC_LOG(level, span) \
  OVRIN_LOG(::ovrin::log::Level::level, ::ovrin::code::kAgentLogTarget).in_span(span)

namespace ovrin::code {

namespace {

// A planner call raced against the caller's token; without one it simply runs.
template <class T>
rt::Task<Result<Result<T, GeneralError>, rt::Cancelled>> ask_planner(
    rt::Task<Result<T, GeneralError>> call, std::optional<rt::CancellationToken> cancel) {
  if (!cancel) co_return co_await std::move(call);
  co_return co_await rt::until_cancelled(std::move(*cancel), std::move(call));
}

// The planner's answer, or the fallback with a warning naming why.
template <class T, class Fallback>
T or_fallback(Result<T, GeneralError> answer, std::string_view warning, const log::Span& span,
              Fallback fallback) {
  if (answer) return std::move(*answer);
  OVRIN_EXEC_LOG(Warn, span).message("{}{}", warning, answer.error().message());
  return fallback();
}

GeneralError cancelled_error() { return GeneralError(std::string(kCancelledByUser)); }

}  // namespace

rt::Task<Result<AgentResult, GeneralError>> AgentLoop::execute(
    std::vector<Message> history, std::string prompt, std::optional<std::string> session_id,
    std::optional<AgentEventSender> event_tx, std::optional<rt::CancellationToken> cancel,
    log::Span span) const {
  std::string user_text = prompt;
  co_return co_await execute_loop(std::move(history), std::move(user_text), std::move(prompt),
                                  std::move(session_id), std::move(event_tx), std::move(cancel),
                                  std::move(span));
}

rt::Task<Result<AgentResult, GeneralError>> AgentLoop::execute_with_planning(
    std::vector<Message> history, std::string prompt, std::optional<std::string> session_id,
    std::optional<AgentEventSender> event_tx, std::optional<rt::CancellationToken> cancel,
    log::Span span) const {
  OVRIN_EXEC_LOG(Info, span)
      .field("ovrin.session.id", session_id.value_or("none"))
      .field("ovrin.agent.max_turns", config_.max_tool_rounds)
      .message("ovrin.agent.execute started");

  Result<AgentResult, GeneralError> result = unexpected(GeneralError());
  if (!config_.planning) {
    // A token of the run's own when the caller gave none.
    std::optional<rt::CancellationToken> token =
        cancel ? std::move(cancel) : std::optional<rt::CancellationToken>(std::in_place);
    result = co_await execute(std::move(history), prompt, session_id, std::move(event_tx),
                              std::move(token), span);
  } else {
    // The planner's calls race the caller's token too: a cancelled run asks nothing further.
    if (event_tx) {
      AgentEvent start = agent_events::PlanningStart{prompt};
      co_await loop_detail::send_event(event_tx, std::move(start));
    }
    std::optional<AgentGoal> goal;
    bool cancelled = false;
    if (config_.goal_tracking) {
      Result<Result<AgentGoal, GeneralError>, rt::Cancelled> extracted =
          co_await ask_planner(LlmPlanner::extract_goal(llm_client_, prompt), cancel);
      if (!extracted) {
        cancelled = true;
      } else {
        goal = or_fallback(std::move(*extracted),
                           "LLM goal extraction failed, using fallback: ", span,
                           [&prompt] { return LlmPlanner::fallback_goal(prompt); });
        if (event_tx) {
          AgentEvent announced = agent_events::GoalExtracted{*goal};
          co_await loop_detail::send_event(event_tx, std::move(announced));
        }
      }
    }
    std::optional<ExecutionPlan> plan;
    if (!cancelled) {
      Result<Result<ExecutionPlan, GeneralError>, rt::Cancelled> created =
          co_await ask_planner(LlmPlanner::create_plan(llm_client_, prompt), cancel);
      if (!created) {
        cancelled = true;
      } else {
        plan = or_fallback(std::move(*created), "LLM plan creation failed, using fallback: ",
                           span, [&prompt] { return LlmPlanner::fallback_plan(prompt); });
      }
    }
    if (cancelled) {
      result = unexpected(cancelled_error());
    } else {
      if (event_tx) {
        AgentEvent planned = agent_events::PlanningEnd{*plan, plan->steps.size()};
        co_await loop_detail::send_event(event_tx, std::move(planned));
      }
      const rt::Clock::time_point started = rt::Clock::now();
      result = co_await execute_plan(std::move(history), std::move(*plan), session_id, event_tx,
                                     cancel, span);
      if (result && goal) {
        Result<Result<AchievementResponse, GeneralError>, rt::Cancelled> judged =
            co_await ask_planner(LlmPlanner::check_achievement(llm_client_, *goal, result->text),
                                 cancel);
        // Cancelled while judged: the plan's work is done and kept, only the verdict is lost.
        if (judged) {
          const AchievementResponse verdict = or_fallback(
              std::move(*judged), "LLM achievement check failed, using fallback: ", span,
              [&goal, &result] { return LlmPlanner::fallback_achievement(*goal, result->text); });
          if (verdict.achieved && event_tx) {
            AgentEvent achieved = agent_events::GoalAchieved{
                goal->description, result->messages.size(),
                static_cast<int64_t>(loop_detail::elapsed_ms(started))};
            co_await loop_detail::send_event(event_tx, std::move(achieved));
          }
        }
      }
      // Every step's loop sent its own agent_end; this one is the run's, after the last step
      // and the verdict, with the plan's text and the steps' usage.
      if (result && event_tx) {
        AgentEvent end = agent_events::AgentEnd{result->text, result->usage, std::nullopt};
        co_await loop_detail::send_event(event_tx, std::move(end));
      }
    }
    event_tx.reset();
  }

  const std::string sid = session_id.value_or(std::string());
  if (result) {
    OVRIN_EXEC_LOG(Info, span)
        .field("ovrin.agent.tool_calls_count", result->tool_calls_count)
        .field("ovrin.llm.total_tokens", result->usage.total_tokens)
        .message("ovrin.agent.execute completed");
    notify_post_response(sid, result->text, result->tool_calls_count, result->usage, 0);
  } else {
    OVRIN_EXEC_LOG(Warn, span)
        .field("error", result.error().message())
        .message("ovrin.agent.execute failed");
    notify_on_error(sid, result.error().message(), HookErrorType::Other,
                    json::Value::object({{"phase", "execute"}}));
  }
  co_return result;
}

}  // namespace ovrin::code
