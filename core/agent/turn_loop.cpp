/*
 * Runs one agent request. execute_loop builds a loop_detail::Run from the history, prompt and
 * options, gives it a tool gate, awaits its run and then always awaits finish before returning the
 * result. Run::run sends the start event, lets a pre-prompt hook block or replace the prompt,
 * builds the system prompt and appends the user text. It then repeats turns: call the model and
 * append its message, maybe prune and compact, then either run the tool calls and loop, inject a
 * continuation cue, or sanitize and return the final answer. The Run owns messages_, the turn and
 * continuation counters and the usage totals for its whole life.
 */
#include "core/agent/agent_loop.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/agent/context_compaction.hpp"
#include "core/agent/continuation.hpp"
#include "core/agent/loop_run.hpp"
#include "core/agent/system_prompt.hpp"
#include "core/agent/tool_gating.hpp"
#include "core/agent/tool_output_pruning.hpp"
#include "core/tools/builtin/batch.hpp"

namespace ovrin::code {

AgentLoop::AgentLoop(AgentConfig config, ToolContext tool_context, LlmClientHandle llm_client,
                     std::shared_ptr<const ToolExecutor> tool_executor,
                     SessionLaneQueueHandle lane_queue)
    : config_(std::move(config)),
      tool_context_(std::move(tool_context)),
      llm_client_(std::move(llm_client)),
      tool_executor_(std::move(tool_executor)),
      lane_queue_(std::move(lane_queue)) {}

std::string AgentLoop::base_system_prompt() const {
  return build_system_prompt(config_.prompt_slots);
}

std::string AgentLoop::system_prompt_with_context(std::span<const ContextResult> results) const {
  return code::system_prompt_with_context(config_.prompt_slots, config_.tools,
                                          tool_context_.workspace, results);
}

rt::Task<Result<AgentResult, GeneralError>> AgentLoop::execute_loop(
    std::vector<Message> history, std::string user_text, std::string prompt,
    std::optional<std::string> session_id, std::optional<AgentEventSender> event_tx,
    std::optional<rt::CancellationToken> cancel, log::Span span) const {
  loop_detail::Run run(*this, std::move(history), std::move(prompt), std::move(session_id),
                       std::move(event_tx), std::move(cancel), std::move(span));
  // Batch invocations pass the gates of this run, carried in the context of its calls.
  run.call_gate_ = std::make_shared<LoopToolGate>(
      config_, run.session_id_, run.recent_,
      tool_executor_ ? tool_executor_->guard_policy() : PermissionCheckerHandle());
  Result<AgentResult, GeneralError> result = co_await run.run(std::move(user_text));
  // finish runs after run whether run succeeded or returned an error, so on every returned path
  // the lane forwarder is stopped and the event senders are released.
  co_await run.finish();
  co_return result;
}

namespace loop_detail {

uint64_t elapsed_ms(rt::Clock::time_point start) {
  // Whole milliseconds since start, on the runtime clock.
  return whole_millis(rt::Clock::now() - start);
}

Run::Run(const AgentLoop& loop, std::vector<Message> history, std::string prompt,
         std::optional<std::string> session_id, std::optional<AgentEventSender> event_tx,
         std::optional<rt::CancellationToken> cancel, log::Span span_in)
    : loop_(loop),
      cfg_(loop.config()),
      span(std::move(span_in)),
      messages_(std::move(history)),
      prompt_(std::move(prompt)),
      session_id_(std::move(session_id)),
      event_tx_(std::move(event_tx)),
      run_events_(event_tx_ ? std::make_shared<const AgentEventSender>(*event_tx_) : nullptr),
      cancel_(std::move(cancel)) {}

rt::Task<Result<AgentResult, GeneralError>> Run::run(std::string user_text) {
  // Events are sent only when streams() holds; each event is built as a named local and moved into
  // send.
  if (streams()) {
    AgentEvent start = agent_events::AgentStart{prompt_};
    co_await send(std::move(start));
  }
  // Started before the hook runs, and stopped only in finish.
  start_lane_forwarder();

  const std::string base = loop_.base_system_prompt();
  if (listens(cfg_.hook_executor, HookEventType::PrePrompt)) {
    HookEvent pre = hook_events::PrePrompt{sid(), prompt_, base, messages_.size()};
    HookResult answer = co_await cfg_.hook_executor->fire(pre);
    // A Block answer ends the run before any model call. The hook's reason goes into the error,
    // and an Error event is sent when streaming.
    if (answer.kind == HookResult::Kind::Block) {
      // The model never sees a prompt a hook refused.
      std::string message = "Prompt blocked by hook: " + answer.reason;
      if (streams()) {
        AgentEvent error = agent_events::Error{message};
        co_await send(std::move(error));
      }
      co_return unexpected(GeneralError(std::move(message)));
    }
    // Only a Continue answer whose modified value is an object with a string prompt field replaces
    // prompt_; anything else keeps it. The user message appended below is built from user_text,
    // not from prompt_.
    if (answer.is_continue() && answer.modified && answer.modified->is_object()) {
      const json::Value* replaced = answer.modified->get("prompt");
      if (replaced != nullptr && replaced->is_string()) prompt_ = replaced->as_string();
    }
  }
  // Tainting happens after the hook, so it applies to the prompt as possibly replaced.
  if (cfg_.security_provider) cfg_.security_provider->taint_input(prompt_);

  const std::string memory_prompt = co_await memory_augmented_prompt(base);
  system_prompt_ = co_await assemble_system_prompt(base, memory_prompt);
  // An empty user_text appends nothing, so the first turn starts from the history as given.
  if (!user_text.empty()) messages_.push_back(Message::user(user_text));

  for (;;) {
    ++turn_;
    // turn_ is raised before the check, so with max_tool_rounds 3, turns 1 to 3 call the model and
    // the fourth fails. Continuation turns count too.
    if (turn_ > cfg_.max_tool_rounds) {
      std::string message = fmt::format("Max tool rounds ({}) exceeded", cfg_.max_tool_rounds);
      if (streams()) {
        AgentEvent error = agent_events::Error{message};
        co_await send(std::move(error));
      }
      co_return unexpected(GeneralError(std::move(message)));
    }
    if (streams()) {
      AgentEvent turn_start = agent_events::TurnStart{turn_};
      co_await send(std::move(turn_start));
    }
    OVRIN_RUN_LOG(Info, *this)
        .field("turn", turn_)
        .field("max_turns", cfg_.max_tool_rounds)
        .message("Agent turn started");
    OVRIN_RUN_LOG(Info, *this)
        .field("ovrin.llm.streaming", streams())
        .message("LLM completion started");

    Result<LlmResponse, GeneralError> response = co_await model_call();
    // A failed model call returns its error as it is, with no AgentEnd event.
    if (!response) co_return unexpected(std::move(response).error());
    // The assistant message goes in before its tool calls run, so their results follow the message
    // that asked for them.
    messages_.push_back(response->message);
    std::vector<ToolCall> calls = response->tool_calls();
    if (streams()) {
      AgentEvent turn_end = agent_events::TurnEnd{turn_, response->usage};
      co_await send(std::move(turn_end));
    }
    // Read before the response is moved into last_response_; this turn's prompt tokens drive the
    // compaction check.
    const uint64_t used_tokens = response->usage.prompt_tokens;
    last_response_ = std::move(*response);
    // Compaction is checked after every model call, before that call's tools run.
    co_await maybe_compact(used_tokens);

    if (!calls.empty()) {
      Result<void, GeneralError> done = co_await run_tool_calls(std::move(calls));
      if (!done) co_return unexpected(std::move(done).error());
      // After the tool results the loop goes straight to the next model call; a tool failure ends
      // the run.
      continue;
    }

    std::string text = last_response_->text();
    // A cue is injected only while both counters leave room. turn_ < max_tool_rounds keeps the
    // extra turn from hitting the round limit. continuation_count_ is never reset within a run, so
    // max_continuation_turns caps the cues per run.
    if (cfg_.continuation_enabled && continuation_count_ < cfg_.max_continuation_turns &&
        turn_ < cfg_.max_tool_rounds && looks_incomplete(text)) {
      ++continuation_count_;
      OVRIN_RUN_LOG(Info, *this)
          .field("turn", turn_)
          .field("continuation", continuation_count_)
          .field("max_continuation", cfg_.max_continuation_turns)
          .message("Injecting continuation message \u2014 response looks incomplete");
      messages_.push_back(Message::user(kContinuationCue));
      continue;
    }

    // History is rewritten only when sanitizing changed the text; without a security provider,
    // sanitize returns the text unchanged.
    if (std::string shown = sanitize(text); shown != text) {
      // What is kept (history, the session file) is what was shown, never the raw answer.
      keep_answer_as(messages_, shown);
      text = std::move(shown);
    }
    OVRIN_RUN_LOG(Info, *this)
        .field("tool_calls_count", tool_calls_count_)
        .field("total_prompt_tokens", total_usage_.prompt_tokens)
        .field("total_completion_tokens", total_usage_.completion_tokens)
        .field("total_tokens", total_usage_.total_tokens)
        .field("turns", turn_)
        .message("Agent execution completed");
    if (streams()) {
      AgentEvent end = agent_events::AgentEnd{text, total_usage_, last_response_->meta};
      co_await send(std::move(end));
    }
    // Awaited before returning, after AgentEnd has been sent.
    co_await notify_turn_complete(text);
    // messages_ is moved out, so the Run holds no history after returning.
    co_return AgentResult{std::move(text), std::move(messages_), total_usage_,
                          tool_calls_count_};
  }
}

rt::Task<void> Run::finish() {
  if (lane_forwarder_) {
    // Cancel, then join, so the forwarder has ended before it is reset; the join's result is
    // ignored.
    lane_forwarder_->stop.cancel();
    (void)co_await lane_forwarder_->task.join();
    lane_forwarder_.reset();
  }
  run_events_.reset();
  // Releasing both senders drops the Run's own copies of the event channel.
  event_tx_.reset();
}

void keep_text_as(Message& message, const std::string& text) {
  std::vector<ContentBlock> content;
  bool placed = false;
  // take() moves the blocks out. Non-text blocks keep their places, the first text block gets the
  // new text, and later text blocks are dropped, so [Text a, ToolUse, Text b] becomes [Text text,
  // ToolUse]. With no text block, the text is appended at the end.
  for (ContentBlock& block : message.content.take()) {
    if (std::holds_alternative<TextBlock>(block)) {
      if (std::exchange(placed, true)) continue;
      block = TextBlock{text};
    }
    content.push_back(std::move(block));
  }
  if (!placed) content.push_back(TextBlock{text});
  message.content = std::move(content);
  message.wire_texts.clear();  // any request text written for it holds the raw text
}

void keep_answer_as(std::vector<Message>& messages, const std::string& text) {
  // Only the last assistant message is rewritten; with none, the messages stay unchanged.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "assistant") continue;
    keep_text_as(*m, text);
    return;
  }
}

std::string Run::sanitize(std::string text) const {
  if (!cfg_.security_provider) return text;
  return cfg_.security_provider->sanitize_output(text);
}

rt::Task<void> Run::maybe_compact(uint64_t used_tokens) {
  // A zero max_context_tokens turns compaction off, which also keeps the division below from
  // dividing by zero.
  if (!cfg_.auto_compact || cfg_.max_context_tokens == 0) co_return;
  // For example, 150,000 used of 200,000 gives 0.75, which is compared with
  // auto_compact_threshold.
  const float percent =
      static_cast<float>(used_tokens) / static_cast<float>(cfg_.max_context_tokens);
  if (percent < cfg_.auto_compact_threshold) co_return;
  const uint64_t before = messages_.size();
  OVRIN_RUN_LOG(Info, *this)
      .field("used_tokens", used_tokens)
      .field("max_tokens", cfg_.max_context_tokens)
      .field("percent", percent)
      .field("threshold", cfg_.auto_compact_threshold)
      .message("Auto-compact triggered");
  // The cheap pruning runs first, so the summary works on the pruned conversation. An empty result
  // leaves messages_ untouched.
  if (std::optional<std::vector<Message>> pruned = prune_tool_outputs(messages_)) {
    messages_ = std::move(*pruned);
    OVRIN_RUN_LOG(Info, *this).message("Tool output pruning applied");
  }
  // A failed summary leaves the pruned conversation in place.
  Result<std::optional<std::vector<Message>>, GeneralError> compacted =
      co_await compact_messages(messages_, sid(), *loop_.llm_client());
  // An empty optional from compaction also leaves messages_ as it is.
  if (compacted && *compacted) messages_ = std::move(**compacted);
  if (streams()) {
    // Sent whenever the threshold was reached, even if neither step changed anything; before and
    // after are message counts, not tokens.
    AgentEvent event =
        agent_events::ContextCompacted{sid(), before, messages_.size(), percent};
    co_await send(std::move(event));
  }
}

}  // namespace loop_detail

}  // namespace ovrin::code
