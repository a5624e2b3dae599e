// Plan execution: the plan message, then waves of ready steps - a lone one in the shared
// conversation, several at once as plan-step tasks on copies of the loop and the conversation,
// summed up in one message - with step and goal events, until no step is ready.
#include "core/agent/agent_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "core/agent/loop_run.hpp"
#include "core/agent/status_lines.hpp"
#include "platform/text/template.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/join_set.hpp"

#define OVRIN_PLAN_LOG(level, span) \
  OVRIN_LOG(::ovrin::log::Level::level, ::ovrin::code::kAgentLogTarget).in_span(span)

namespace ovrin::code {

namespace {

constexpr std::string_view kPlanMessage =
    "Goal: {goal}\r\n\r\nExecute the following plan step by step:\r\n{steps}\r\n";
constexpr std::string_view kStepPrompt = "Execute step {step_num}: {description}\r\n";
constexpr std::string_view kParallelSummary =
    "The following steps were executed in parallel:\r\n{results}\r\n\r\nContinue with the next "
    "steps.\r\n";

std::string join_lines(std::span<const std::string> lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The step number goes in first, so a description holding "{step_num}" keeps it.
std::string step_prompt(uint64_t step_number, std::string_view description) {
  const std::string number = std::to_string(step_number);
  return text::render_template(kStepPrompt,
                                {{"step_num", number}, {"description", description}});
}

// The texts of the message's text blocks, one per line.
std::string last_message_text(const std::vector<Message>& messages) {
  if (messages.empty()) return {};
  std::string out;
  bool first = true;
  for (const ContentBlock& block : messages.back().content) {
    const auto* text = std::get_if<TextBlock>(&block);
    if (text == nullptr) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

bool all_completed(const ExecutionPlan& plan) {
  return std::all_of(plan.steps.begin(), plan.steps.end(),
                     [](const Task& t) { return t.status == TaskStatus::Completed; });
}

void add_counts(TokenUsage& total, const AgentResult& r, uint64_t& tool_calls) {
  total.add_counts(r.usage);
  tool_calls += r.tool_calls_count;
}

struct StepOutcome {
  std::string step_id;
  uint64_t step_number = 0;
  Result<AgentResult, GeneralError> outcome;
};

// One step of a parallel wave. Everything it uses is its own; the loop copy shares only the
// services' handles.
rt::Task<StepOutcome> plan_step_task(AgentLoop loop, std::string step_id, std::string description,
                                     std::vector<Message> history, uint64_t step_number,
                                     std::optional<std::string> session_id,
                                     std::optional<AgentEventSender> event_tx,
                                     rt::CancellationToken cancel, log::Span span) {
  std::string prompt = step_prompt(step_number, description);
  Result<AgentResult, GeneralError> outcome =
      co_await loop.execute(std::move(history), std::move(prompt), std::move(session_id),
                            std::move(event_tx), std::move(cancel), std::move(span));
  StepOutcome done{std::move(step_id), step_number, std::move(outcome)};
  co_return done;
}

}  // namespace

rt::Task<Result<AgentResult, GeneralError>> AgentLoop::execute_plan(
    std::vector<Message> history, ExecutionPlan plan, std::optional<std::string> session_id,
    std::optional<AgentEventSender> event_tx, std::optional<rt::CancellationToken> cancel,
    log::Span span) const {
  // Without a caller's token each step still gets one of its own that nothing cancels.
  const rt::CancellationToken parent = cancel.value_or(rt::CancellationToken());
  std::vector<Message> messages = std::move(history);
  TokenUsage total_usage;
  uint64_t tool_calls_count = 0;
  const uint64_t total_steps = plan.steps.size();

  // A plan none of whose steps got anywhere (no model reached, say) fails as its last failed
  // step did, rather than passing its plan message off as the answer.
  bool any_completed = false;
  std::optional<GeneralError> last_failure;
  const auto step_failed = [&span, &last_failure](const std::string& id, const GeneralError& e) {
    OVRIN_PLAN_LOG(Error, span)
        .field("step_id", id)
        .message("Plan step '{}' failed: {}", id, e.message());
    last_failure = e;
  };

  const std::vector<std::string> step_lines = numbered_step_lines(plan.steps);
  const std::string step_list = join_lines(step_lines);
  messages.push_back(Message::user(
      text::render_template(kPlanMessage, {{"goal", plan.goal}, {"steps", step_list}})));

  Result<AgentResult, GeneralError> ended = unexpected(GeneralError());
  for (;;) {
    // Once cancelled, a plan with any step not completed starts no further wave and fails;
    // what its steps did is not returned. A cancel that comes after the last step is moot.
    if (parent.is_cancelled() && !all_completed(plan)) {
      OVRIN_PLAN_LOG(Info, span)
          .field("pending_steps", plan.pending_count())
          .message("Plan execution cancelled");
      ended = unexpected(GeneralError(std::string(kCancelledByUser)));
      break;
    }
    // Steps are worked on by their places in the plan, not by id: ids may repeat, and a ready
    // id that named an earlier step would run that step again and leave this one pending.
    std::vector<size_t> ready;
    for (const Task* task : plan.ready_tasks()) {
      ready.push_back(static_cast<size_t>(task - plan.steps.data()));
    }
    if (ready.empty()) {
      if (const size_t pending = plan.pending_count(); pending > 0) {
        OVRIN_PLAN_LOG(Warn, span)
            .field("pending", pending)
            .message("Plan deadlock detected: {} pending steps with unresolvable dependencies",
                     pending);
      }
      if (last_failure && !any_completed) {
        // The run's own error, after those of its steps.
        if (event_tx) {
          AgentEvent failed = agent_events::Error{last_failure->long_form()};
          co_await loop_detail::send_event(event_tx, std::move(failed));
        }
        ended = unexpected(std::move(*last_failure));
        break;
      }
      std::string text = last_message_text(messages);
      if (config_.security_provider) {
        std::string shown = config_.security_provider->sanitize_output(text);
        // The text is the last message's, which is this run's own (the plan message comes
        // after the history): a step's answer, the plan message or a parallel summary. An
        // assistant message further back may be an earlier turn's answer.
        if (shown != text) loop_detail::keep_text_as(messages.back(), shown);
        text = std::move(shown);
      }
      ended = AgentResult{std::move(text), std::move(messages), total_usage, tool_calls_count};
      break;
    }

    if (ready.size() == 1) {
      const size_t at = ready.front();
      const Task step = plan.steps[at];
      const uint64_t step_number = at + 1;
      if (event_tx) {
        AgentEvent start =
            agent_events::StepStart{step.id, step.content, step_number, total_steps};
        co_await loop_detail::send_event(event_tx, std::move(start));
      }
      plan.steps[at].status = TaskStatus::InProgress;
      std::string prompt = step_prompt(step_number, step.content);
      std::optional<rt::CancellationToken> step_cancel = parent.child();
      Result<AgentResult, GeneralError> run = co_await execute(
          messages, std::move(prompt), session_id, event_tx, std::move(step_cancel), span);
      TaskStatus status = TaskStatus::Completed;
      if (run) {
        any_completed = true;
        add_counts(total_usage, *run, tool_calls_count);
        messages = std::move(run->messages);
      } else {
        step_failed(step.id, run.error());
        status = TaskStatus::Failed;
      }
      plan.steps[at].status = status;
      if (event_tx) {
        AgentEvent end = agent_events::StepEnd{step.id, status, step_number, total_steps};
        co_await loop_detail::send_event(event_tx, std::move(end));
      }
    } else {
      // Every step_start of the wave goes out before any step runs.
      for (const size_t at : ready) {
        Task& step = plan.steps[at];
        step.status = TaskStatus::InProgress;
        if (event_tx) {
          AgentEvent start = agent_events::StepStart{step.id, step.content, at + 1, total_steps};
          co_await loop_detail::send_event(event_tx, std::move(start));
        }
      }
      rt::JoinSet<StepOutcome> wave;
      for (const size_t at : ready) {
        const Task& step = plan.steps[at];
        wave.spawn(plan_step_task(*this, step.id, step.content, messages, at + 1, session_id,
                                  event_tx, parent.child(), span));
      }
      std::vector<std::string> results;
      while (std::optional<Result<StepOutcome, rt::JoinError>> joined = co_await wave.join_next()) {
        if (!*joined) {
          OVRIN_PLAN_LOG(Error, span)
              .message("Plan step task failed: {}",
                       fixed_error::task_panicked(joined->error().message()).message());
          continue;
        }
        StepOutcome& done = **joined;
        TaskStatus status = TaskStatus::Completed;
        if (done.outcome) {
          any_completed = true;
          add_counts(total_usage, *done.outcome, tool_calls_count);
          results.push_back(fmt::format("- Step {} ({}): {}", done.step_number, done.step_id,
                                        done.outcome->text));
        } else {
          step_failed(done.step_id, done.outcome.error());
          status = TaskStatus::Failed;
        }
        plan.steps[done.step_number - 1].status = status;
        if (event_tx) {
          AgentEvent end =
              agent_events::StepEnd{done.step_id, status, done.step_number, total_steps};
          co_await loop_detail::send_event(event_tx, std::move(end));
        }
      }
      if (!results.empty()) {
        // Whole lines in byte order: step 10 sorts before step 2.
        std::stable_sort(results.begin(), results.end());
        const std::string joined_results = join_lines(results);
        messages.push_back(Message::user(
            text::render_template(kParallelSummary, {{"results", joined_results}})));
      }
    }

    if (config_.goal_tracking && event_tx) {
      uint64_t completed = 0;
      for (const Task& task : plan.steps) completed += task.status == TaskStatus::Completed;
      AgentEvent progress =
          agent_events::GoalProgress{plan.goal, plan.progress(), completed, total_steps};
      co_await loop_detail::send_event(event_tx, std::move(progress));
    }
  }
  event_tx.reset();
  co_return ended;
}

}  // namespace ovrin::code
