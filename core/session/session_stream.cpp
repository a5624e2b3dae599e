// Session::stream and Session::stream_with_attachments: a prompt run in tasks of its own whose
// events reach the caller through the forwarding relay, and the clean-up that ends the stream.
#include <utility>

#include "core/session/attachments.hpp"
#include "core/session/session.hpp"
#include "core/session/side_question.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {

namespace {

// What a streamed run leaves: the failure's text, when it failed.
using RunFailure = std::optional<std::string>;

rt::Task<RunFailure> settle(Result<AgentResult, GeneralError> outcome,
                            std::shared_ptr<RunTotals> totals, ModelCost prices) {
  if (!outcome) co_return outcome.error().long_form();
  totals->add(outcome->usage, usage_cost(outcome->usage, prices));
  co_return std::nullopt;
}

// The run task of a prompt; it owns the loop, so the loop outlives the run.
rt::Task<RunFailure> run_prompt(AgentLoop loop, std::vector<Message> history, std::string prompt,
                                std::string session_id, AgentEventSender events,
                                rt::CancellationToken cancel, std::shared_ptr<RunTotals> totals,
                                ModelCost prices) {
  Result<AgentResult, GeneralError> outcome = co_await loop.execute_with_planning(
      std::move(history), std::move(prompt), std::move(session_id), std::move(events),
      std::move(cancel));
  co_return co_await settle(std::move(outcome), std::move(totals), prices);
}

rt::Task<RunFailure> run_messages(AgentLoop loop, std::vector<Message> messages,
                                  AgentEventSender events, std::shared_ptr<RunTotals> totals,
                                  ModelCost prices) {
  Result<AgentResult, GeneralError> outcome = co_await execute_from_messages(
      loop, std::move(messages), std::nullopt, std::move(events), std::nullopt);
  co_return co_await settle(std::move(outcome), std::move(totals), prices);
}

// Waits for the run, then for its relay (so every event is tracked), clears the cancel slot if
// it still holds this run's token and the run's own tools in flight, and only then ends the
// caller's stream - after an error event when the run failed without having sent one. Null
// `slot`: the run's token was never in it.
rt::Task<void> finish_streamed_run(rt::JoinHandle<RunFailure> run_task,
                                   rt::JoinHandle<RelayOutcome> relay,
                                   std::shared_ptr<CancelSlot> slot, ActiveToolsHandle tools,
                                   RunId run, std::optional<rt::CancellationToken> cancel) {
  Result<RunFailure, rt::JoinError> ran = co_await run_task.join();
  RunFailure failure = ran ? std::move(*ran) : RunFailure(ran.error().message());
  Result<RelayOutcome, rt::JoinError> relayed = co_await relay.join();
  if (slot) co_await slot->release(run);
  (void)co_await tools->clear_run(run);
  if (relayed) co_await close_run_stream(std::move(*relayed), std::move(failure), cancel);
}

// A slash command's reply as text_delta and agent_end (zero usage).
rt::Task<void> stream_command_output(std::string text, AgentEventSender caller) {
  AgentEvent delta = agent_events::TextDelta{text};
  (void)co_await caller.send(std::move(delta));
  AgentEvent end = agent_events::AgentEnd{std::move(text), TokenUsage{}, std::nullopt};
  (void)co_await caller.send(std::move(end));
}

}  // namespace

rt::Task<Result<SessionStream, CodeError>> Session::stream(
    std::string prompt, std::optional<std::vector<Message>> history) {
  start_scheduler();
  if (std::optional<SlashReply> reply = co_await answer_slash_command(prompt)) {
    auto outer = rt::mpsc::channel<AgentEvent>(kRunEventChannelCapacity);
    rt::JoinHandle<void> done;
    if (reply->side_question) {
      std::vector<Message> snapshot = this->history();
      ToolDefinitions tools;
      if (has_tool_blocks(snapshot)) tools = tool_executor_->registry()->definitions();
      done = rt::spawn(stream_side_question(std::move(snapshot), std::move(*reply->side_question),
                                            llm_client(), std::move(outer.first), std::move(tools)));
    } else {
      done = rt::spawn(stream_command_output(std::move(reply->text), std::move(outer.first)));
    }
    co_return SessionStream{std::move(outer.second), std::move(done)};
  }
  auto outer = rt::mpsc::channel<AgentEvent>(kRunEventChannelCapacity);
  auto inner = rt::mpsc::channel<AgentEvent>(kRunEventChannelCapacity);
  AgentLoop loop = build_agent_loop();
  std::vector<Message> snapshot = history ? std::move(*history) : this->history();
  const RunId run = active_tools_->begin_run();
  rt::CancellationToken token;
  co_await cancel_slot_->put(run, token);

  // The relay watches the token too: once cancelled it stops waiting for a caller who does not
  // read, so the run can reach its end.
  rt::JoinHandle<RelayOutcome> relay = rt::spawn(relay_session_events(
      std::move(inner.second), active_tools_, run, std::move(outer.first), token));
  rt::JoinHandle<RunFailure> run_task =
      rt::spawn(run_prompt(std::move(loop), std::move(snapshot), std::move(prompt), session_id_,
                           std::move(inner.first), token, totals_, prices()));
  rt::JoinHandle<void> done = rt::spawn(finish_streamed_run(
      std::move(run_task), std::move(relay), cancel_slot_, active_tools_, run, token));
  co_return SessionStream{std::move(outer.second), std::move(done)};
}

rt::Task<SessionStream> Session::stream_with_attachments(
    std::string prompt, std::vector<Attachment> attachments,
    std::optional<std::vector<Message>> history) {
  auto outer = rt::mpsc::channel<AgentEvent>(kRunEventChannelCapacity);
  auto inner = rt::mpsc::channel<AgentEvent>(kRunEventChannelCapacity);
  std::vector<Message> messages =
      attachment_run_messages(history ? std::move(*history) : this->history(), prompt, attachments);
  AgentLoop loop = build_agent_loop();
  const RunId run = active_tools_->begin_run();

  rt::JoinHandle<RelayOutcome> relay = rt::spawn(
      relay_session_events(std::move(inner.second), active_tools_, run, std::move(outer.first)));
  rt::JoinHandle<RunFailure> run_task = rt::spawn(
      run_messages(std::move(loop), std::move(messages), std::move(inner.first), totals_, prices()));
  rt::JoinHandle<void> done = rt::spawn(finish_streamed_run(
      std::move(run_task), std::move(relay), nullptr, active_tools_, run, std::nullopt));
  co_return SessionStream{std::move(outer.second), std::move(done)};
}

}  // namespace ovrin::code
