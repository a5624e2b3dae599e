// Session::send and Session::send_with_attachments: one prompt run to its result, with the
// run's events drained into the tools in flight, the conversation replaced and auto-saved when
// the run owns it.
#include <utility>

#include "core/session/attachments.hpp"
#include "core/session/session.hpp"
#include "core/session/session_options.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {

namespace {

// After the run returned: every event of it has been tracked once the relay ends, so the
// run's own entries in flight can go, leaving those of runs still going.
rt::Task<void> end_relay(rt::JoinHandle<RelayOutcome> relay, ActiveTools& tools, RunId run) {
  (void)co_await relay.join();
  (void)co_await tools.clear_run(run);
}

}  // namespace

rt::Task<void> Session::adopt_run(const AgentResult& result) {
  replace_history(result.messages);
  if (!auto_save_) co_return;
  Result<void, CodeError> saved = co_await save();
  if (!saved) {
    OVRIN_WARN(kAgentApiLogTarget, "Auto-save failed for session {}: {}", session_id_,
               saved.error().to_string());
  }
}

rt::Task<Result<AgentResult, CodeError>> Session::send(
    std::string prompt, std::optional<std::vector<Message>> history) {
  start_scheduler();
  // A slash command is answered without a run and fires nothing.
  if (std::optional<SlashReply> reply = co_await answer_slash_command(prompt)) {
    AgentResult answered;
    answered.text = std::move(reply->text);
    if (reply->side_question) {
      auto btw_answer = co_await btw(std::move(*reply->side_question));
      if (!btw_answer) co_return unexpected(std::move(btw_answer).error());
      answered.text = std::move(btw_answer->answer);
      answered.usage = btw_answer->usage;
    }
    answered.messages = history ? std::move(*history) : this->history();
    co_return answered;
  }
  if (init_warning_) {
    OVRIN_LOG(log::Level::Warn, kAgentApiLogTarget)
        .field("session_id", session_id_)
        .message("Session init warning: {}", *init_warning_);
  }

  // Held to the end of the save, so an overlapping send starts from this run's conversation.
  rt::AsyncMutex::Guard turn = co_await run_mu_.lock();
  AgentLoop loop = build_agent_loop();
  const RunId run = active_tools_->begin_run();
  auto channel = rt::mpsc::channel<AgentEvent>(kRunEventChannelCapacity);
  rt::JoinHandle<RelayOutcome> relay =
      rt::spawn(relay_session_events(std::move(channel.second), active_tools_, run));

  const bool owns_history = !history;
  std::vector<Message> snapshot = owns_history ? this->history() : std::move(*history);
  rt::CancellationToken token;
  co_await cancel_slot_->put(run, token);
  Result<AgentResult, GeneralError> outcome = co_await loop.execute_with_planning(
      std::move(snapshot), std::move(prompt), session_id_, std::move(channel.first), token);
  co_await cancel_slot_->release(run);
  co_await end_relay(std::move(relay), *active_tools_, run);

  if (!outcome) co_return unexpected(CodeError::internal(std::move(outcome).error()));
  totals_->add(outcome->usage, usage_cost(outcome->usage, prices()));
  if (owns_history) co_await adopt_run(*outcome);
  turn.unlock();
  co_await fire_scheduled_prompts();
  co_return std::move(*outcome);
}

rt::Task<Result<AgentResult, CodeError>> Session::send_with_attachments(
    std::string prompt, std::vector<Attachment> attachments,
    std::optional<std::vector<Message>> history) {
  rt::AsyncMutex::Guard turn = co_await run_mu_.lock();
  const bool owns_history = !history;
  std::vector<Message> messages = attachment_run_messages(
      owns_history ? this->history() : std::move(*history), prompt, attachments);
  AgentLoop loop = build_agent_loop();
  const RunId run = active_tools_->begin_run();
  auto channel = rt::mpsc::channel<AgentEvent>(kRunEventChannelCapacity);
  rt::JoinHandle<RelayOutcome> relay =
      rt::spawn(relay_session_events(std::move(channel.second), active_tools_, run));

  Result<AgentResult, GeneralError> outcome = co_await execute_from_messages(
      loop, std::move(messages), std::nullopt, std::move(channel.first), std::nullopt);
  co_await end_relay(std::move(relay), *active_tools_, run);

  if (!outcome) co_return unexpected(CodeError::internal(std::move(outcome).error()));
  totals_->add(outcome->usage, usage_cost(outcome->usage, prices()));
  if (owns_history) co_await adopt_run(*outcome);
  co_return std::move(*outcome);
}

}  // namespace ovrin::code
