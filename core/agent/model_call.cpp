// One turn's model call: the generate hooks around it, tool narrowing, streaming with its
// events and a non-streaming fallback, cancellation, retries, the circuit breaker and usage.

#include "core/agent/loop_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <utility>

#include "core/agent/tool_selector.hpp"
#include "core/records/telemetry.hpp"

namespace ovrin::code::loop_detail {

namespace {

constexpr std::string_view kStreamCancelled =
    "\U0001F6D1 LLM streaming cancelled by CancellationToken";

std::vector<std::string> tool_names(std::span<const ToolDefinition> tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const ToolDefinition& t : tools) names.push_back(t.name);
  return names;
}

}  // namespace

HookUsage hook_usage(const TokenUsage& u) {
  return HookUsage::saturating(u.prompt_tokens, u.completion_tokens, u.total_tokens);
}

rt::Task<Result<LlmResponse, GeneralError>> Run::model_call() {
  // A run cancelled during a tool call asks the model nothing more.
  if (cancel_ && cancel_->is_cancelled()) {
    co_return unexpected(GeneralError(std::string(kCancelledByUser)));
  }
  const LlmClient& client = *loop_.llm_client();
  if (listens(cfg_.hook_executor, HookEventType::GenerateStart)) {
    HookEvent start = hook_events::GenerateStart{sid(), prompt_, system_prompt_, "", "",
                                                 tool_names(cfg_.tools)};
    HookResult answer = co_await cfg_.hook_executor->fire(start);
    // A refused generation ends the run before the model call, as a refused prompt does.
    if (answer.kind == HookResult::Kind::Block) {
      co_return unexpected(GeneralError("Prompt blocked by hook: " + answer.reason));
    }
  }
  const rt::Clock::time_point started = rt::Clock::now();
  const uint32_t threshold = std::max<uint32_t>(cfg_.circuit_breaker_threshold, 1);
  uint32_t attempt = 1;

  std::optional<LlmResponse> response;
  for (;;) {
    std::vector<ToolDefinition> narrowed;
    std::span<const ToolDefinition> tools = cfg_.tools;
    if (cfg_.tool_selector) {
      const ToolSelector& selector = *cfg_.tool_selector;
      std::set<std::string> names;
      for (ToolSelection& s :
           selector.select(selection_text(messages_), selector.entries.size())) {
        names.insert(std::move(s.name));
      }
      narrowed = filter_definitions_by_name(cfg_.tools, names);
      tools = narrowed;
    }

    Result<LlmResponse, GeneralError> outcome = unexpected(GeneralError());
    if (streams()) {
      // The run's token reaches the transport: a cancel ends the request wherever it is, the
      // wait for the response head included, and closes its connection.
      Result<rt::mpsc::Receiver<StreamEvent>, GeneralError> stream =
          co_await client.complete_streaming(messages_, system_prompt_, tools, std::nullopt,
                                             cancel_);
      if (!stream && cancel_ && cancel_->is_cancelled()) {
        // Nothing more goes to the provider for this turn: no fallback, no retry.
        OVRIN_RUN_LOG(Info, *this).message_text(std::string(kStreamCancelled));
        outcome = unexpected(GeneralError(std::string(kCancelledByUser)));
      } else if (!stream) {
        OVRIN_RUN_LOG(Warn, *this)
            .field("error", stream.error().message())
            .message("LLM streaming setup failed; falling back to non-streaming completion");
        Result<LlmResponse, GeneralError> fallback =
            co_await client.complete(messages_, system_prompt_, tools);
        if (fallback) {
          outcome = std::move(fallback);
        } else {
          outcome = unexpected(GeneralError(
              fmt::format("LLM streaming call failed ({}); non-streaming fallback also failed",
                          stream.error().message()),
              std::move(fallback).error()));
        }
      } else {
        rt::mpsc::Receiver<StreamEvent>& items = *stream;
        outcome = unexpected(GeneralError("Stream ended without final response"));
        // Deltas come in batches: what is queued already is taken in one go, and the text
        // deltas made from it go to the run's channel together, before any wait or other event.
        rt::mpsc::Batch<StreamEvent>& queued = stream_batch_;
        rt::mpsc::Batch<AgentEvent>& deltas = delta_batch_;
        queued.clear();  // what an earlier call left after its end
        for (;;) {
          Result<StreamEvent, rt::RecvError> item = unexpected(rt::RecvError::closed);
          const bool cancelled = cancel_ && cancel_->is_cancelled();
          if (queued.empty() && !cancelled) items.try_recv_many(queued, kEventBatch);
          if (!queued.empty() && !cancelled) {
            item = queued.take_front();
          } else {
            co_await send_all(deltas);
            if (cancel_) {
              item = co_await items.recv(*cancel_);
            } else {
              item = co_await items.recv();
            }
          }
          if (!item) {
            // The token also stops the client's transfer, whose stream may close first.
            if (item.error() == rt::RecvError::cancelled || (cancel_ && cancel_->is_cancelled())) {
              OVRIN_RUN_LOG(Info, *this).message_text(std::string(kStreamCancelled));
              outcome = unexpected(GeneralError(std::string(kCancelledByUser)));
            }
            break;
          }
          if (auto* text = std::get_if<StreamTextDelta>(&*item)) {
            // Without a channel nobody sees them: none is made.
            if (streams()) deltas.push_back(agent_events::TextDelta{std::move(text->text)});
            continue;
          }
          co_await send_all(deltas);
          if (auto* start = std::get_if<StreamToolUseStart>(&*item)) {
            AgentEvent event = agent_events::ToolStart{std::move(start->id), std::move(start->name)};
            co_await send(std::move(event));
          } else if (auto* input = std::get_if<StreamToolUseInputDelta>(&*item)) {
            AgentEvent event = agent_events::ToolInputDelta{std::move(input->partial_json)};
            co_await send(std::move(event));
          } else if (auto* done = std::get_if<StreamDone>(&*item)) {
            outcome = std::move(done->response);
            break;
          }
        }
      }
    } else {
      Result<LlmResponse, GeneralError> reply =
          co_await client.complete(messages_, system_prompt_, tools);
      if (reply) {
        outcome = std::move(reply);
      } else {
        outcome = unexpected(GeneralError("LLM call failed", std::move(reply).error()));
      }
    }

    if (outcome) {
      response = std::move(*outcome);
      break;
    }
    GeneralError error = std::move(outcome).error();
    if (cancel_ && cancel_->is_cancelled()) co_return unexpected(std::move(error));
    if (attempt >= threshold || (streams() && attempt != 1)) {
      std::string message =
          attempt <= 1 ? fmt::format("LLM call failed: {}", error.message())
                       : fmt::format("LLM circuit breaker triggered: failed after {} attempt(s): {}",
                                     attempt, error.message());
      OVRIN_RUN_LOG(Error, *this)
          .field("turn", turn_)
          .field("attempt", attempt)
          .message_text(message);
      loop_.notify_on_error(sid(), message, HookErrorType::LlmFailure,
                            json::Value::object({{"turn", turn_}, {"attempt", attempt}}));
      if (streams()) {
        AgentEvent event = agent_events::Error{message};
        co_await send(std::move(event));
      }
      // The message already holds the error's text; a cause would repeat it.
      co_return unexpected(GeneralError(std::move(message)));
    }
    OVRIN_RUN_LOG(Warn, *this)
        .field("turn", turn_)
        .field("attempt", attempt)
        .field("threshold", threshold)
        .field("error", error.message())
        .message("LLM call failed, will retry");
    co_await rt::sleep(std::chrono::milliseconds(100) * attempt);
    ++attempt;
  }

  total_usage_.add_counts(response->usage);
  const uint64_t duration_ms = elapsed_ms(started);
  const TokenUsage& usage = response->usage;
  OVRIN_RUN_LOG(Info, *this)
      .field("turn", turn_)
      .field("streaming", streams())
      .field("prompt_tokens", usage.prompt_tokens)
      .field("completion_tokens", usage.completion_tokens)
      .field("total_tokens", usage.total_tokens)
      .field("stop_reason", response->stop_reason.value_or("unknown"))
      .field("duration_ms", duration_ms)
      .message("LLM completion finished");
  if (listens(cfg_.hook_executor, HookEventType::GenerateEnd)) {
    std::vector<HookToolCall> calls;
    for (ToolCall& call : response->tool_calls()) {
      calls.push_back(HookToolCall{std::move(call.name), std::move(call.args)});
    }
    HookEvent end = hook_events::GenerateEnd{sid(),          prompt_,           response->text(),
                                             std::move(calls), hook_usage(usage), duration_ms};
    (void)co_await cfg_.hook_executor->fire(end);
  }
  {
    log::SpanGuard guard = span.enter();
    record_llm_usage(usage.prompt_tokens, usage.completion_tokens, usage.total_tokens,
                     response->stop_reason);
  }
  OVRIN_RUN_LOG(Info, *this)
      .field("turn", turn_)
      .field("ovrin.llm.total_tokens", usage.total_tokens)
      .message("Turn token usage");
  co_return std::move(*response);
}

}  // namespace ovrin::code::loop_detail
