// Running a gated tool call - through the lane queue or directly on the executor - and
// recording its outcome for the model, the events, the hooks, telemetry and the memory; and
// the parallel batch of independent file writes.
#include "core/agent/loop_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "core/records/telemetry.hpp"
#include "core/tools/tool_command.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {

namespace {

// Where a queued call that ran in this process leaves its whole result, so that images, which
// the queue's JSON form does not carry, reach the model.
struct QueuedResultSlot {
  // Guards the slot because the sink below writes the result from wherever the queued command
  // runs, while queued_result reads it after the outcome arrives.
  std::mutex mu;
  std::optional<ToolResult> result;
};

// An exit code that is not an integer of the signed 32-bit range counts as a failure.
int32_t queued_exit_code(const json::Value* value) {
  // A missing exit code counts as success (0). Only a value stored as a signed or unsigned integer
  // is kept, so a float such as 2.0 is reset and becomes 1. An integer outside the int32 range,
  // such as 4294967296, also becomes 1, while -1 passes through unchanged.
  if (value == nullptr) return 0;
  std::optional<int64_t> code = value->get_i64();
  if (!value->is_u64() && !value->is_i64()) code.reset();
  if (!code || *code < std::numeric_limits<int32_t>::min() ||
      *code > std::numeric_limits<int32_t>::max()) {
    return 1;
  }
  return static_cast<int32_t>(*code);
}

Result<ToolResult, GeneralError> queued_result(const std::string& name, const json::Value& value,
                                               QueuedResultSlot& slot) {
  // A reply that is not an object, or has no string "output", is an error rather than an empty
  // result.
  const json::Value* output = value.is_object() ? value.get("output") : nullptr;
  if (output == nullptr || !output->is_string()) {
    return unexpected(
        GeneralError(fmt::format("Queue result missing 'output' field for tool '{}'", name)));
  }
  ToolResult result;
  result.name = name;
  result.output = output->as_string();
  result.exit_code = queued_exit_code(value.get("exit_code"));
  // A JSON null metadata is treated like an absent one, so the result keeps its default metadata.
  if (const json::Value* metadata = value.get("metadata");
      metadata != nullptr && !metadata->is_null()) {
    result.metadata = *metadata;
  }
  // Output, exit code and metadata come from the queue's JSON, and only the images are taken from
  // the slot. They are moved out, so the slot no longer holds them afterwards.
  std::lock_guard lock(slot.mu);
  if (slot.result) result.images = std::move(slot.result->images);
  return result;
}

// One call of a parallel write batch, owning everything it touches.
rt::Task<Result<ToolResult, GeneralError>> run_direct(std::shared_ptr<const ToolExecutor> executor,
                                                      std::string name, json::Value args,
                                                      ToolContext ctx, log::Span span) {
  // Takes the executor, name, args and context by value, so a spawned task stays valid after the
  // batch loop that started it moves on.
  co_return co_await executor->execute_with_context(std::move(name), args, ctx, std::move(span));
}

}  // namespace

rt::Task<Result<ToolResult, GeneralError>> AgentLoop::execute_tool_queued(std::string name,
                                                                         json::Value args,
                                                                         ToolContext ctx,
                                                                         log::Span span) const {
  // The guard is checked once, before either the queue or the direct path. The second argument
  // tells it whether a confirmation manager exists.
  if (guard_refuses(tool_executor_->guard_policy().get(), config_.confirmation_manager != nullptr,
                    name, args)) {
    co_return unexpected(GeneralError(guard_denied_text(name)));
  }
  // The filter stays empty when there is no skill registry. Later code tests it for emptiness
  // before calling it.
  SkillToolFilter filter;
  if (config_.skill_registry) {
    filter = [registry = config_.skill_registry](std::string_view tool) {
      return instruction_skills_allow(*registry, tool);
    };
  }

  // With a lane queue the call goes through it. The code only falls back to a direct run when the
  // submit itself fails.
  if (lane_queue_) {
    auto slot = std::make_shared<QueuedResultSlot>();
    // This sink keeps the whole ToolResult, images included, for queued_result to pick up.
    ToolResultSink keep = [slot](ToolResult result) {
      std::lock_guard lock(slot->mu);
      slot->result = std::move(result);
    };
    std::unique_ptr<SessionCommand> command = std::make_unique<ToolCommand>(
        ctx, name, args, tool_executor_, filter, std::move(keep), span);
    Result<rt::oneshot::Receiver<CommandOutcome>, GeneralError> submitted =
        co_await lane_queue_->submit(session_lane_for_tool(name), std::move(command));
    if (submitted) {
      // Accepted: whatever happens now, the call is not run a second time.
      Result<CommandOutcome, rt::RecvError> outcome = co_await submitted->recv();
      // A closed channel after acceptance is an error with no fallback, because the command may
      // already have run.
      if (!outcome) {
        OVRIN_LOG(::ovrin::log::Level::Warn, kAgentLogTarget)
            .in_span(span)
            .message("Queue channel closed for tool '{}'", name);
        co_return unexpected(GeneralError(
            fmt::format("Queue channel closed for tool '{}' before the command finished", name)));
      }
      // An error from the command itself is passed on unchanged.
      if (!*outcome) co_return unexpected(std::move(*outcome).error());
      co_return queued_result(name, **outcome, *slot);
    }
    OVRIN_LOG(::ovrin::log::Level::Warn, kAgentLogTarget)
        .in_span(span)
        .message("Queue execution failed for tool '{}', falling back to direct: {}", name,
                 submitted.error().message());
  }

  // On the direct path the skill filter is applied here. In the queue path it is handed to the
  // command instead.
  if (filter && !filter(name)) co_return unexpected(GeneralError(skill_restriction_error(name)));
  // The timeout applies only to direct execution. The queued wait above has no limit of its own.
  if (config_.tool_timeout_ms) {
    // A limit beyond the clock's range is no limit: its deadline saturates and never comes.
    const uint64_t limit_ms = *config_.tool_timeout_ms;
    Result<Result<ToolResult, GeneralError>, rt::Elapsed> limited = co_await rt::timeout(
        rt::saturating_millis(limit_ms),
        tool_executor_->execute_with_context(name, args, ctx, span));
    if (!limited) {
      co_return unexpected(
          GeneralError(fmt::format("Tool '{}' timed out after {}ms", name, limit_ms)));
    }
    co_return std::move(*limited);
  }
  co_return co_await tool_executor_->execute_with_context(name, args, ctx, span);
}

namespace loop_detail {

rt::Task<ToolCallOutcome> Run::execute_call(const ToolCall& call, const json::Value& args) {
  // Builds the per-call context, then overrides the gate, cancel token and run events with the
  // run's own values.
  CallContext call_ctx = loop_.tool_context_for_call(call.id, call.name, event_tx_);
  call_ctx.context().call_gate = call_gate_;
  call_ctx.context().cancel = cancel_;
  call_ctx.context().run_events = run_events_;
  // Tools that start sub-agents name the run's session as their parent.
  if (!call_ctx.context().session_id) call_ctx.context().session_id = session_id_;
  // Starts as the cancelled error, so if cancellation wins the race below, this stays the result.
  Result<ToolResult, GeneralError> result = unexpected(GeneralError(std::string(kCancelledByUser)));
  // Racing against cancellation happens only when a token exists and the config asks for it.
  // Otherwise a cancel does not cut the call short here.
  if (cancel_ && loop_.config().cancel_ends_tool_calls) {
    Result<Result<ToolResult, GeneralError>, rt::Cancelled> raced = co_await rt::until_cancelled(
        *cancel_, loop_.execute_tool_queued(call.name, args, call_ctx.context(), span));
    if (raced) result = std::move(*raced);
  } else {
    result = co_await loop_.execute_tool_queued(call.name, args, call_ctx.context(), span);
  }
  // Awaited on every path, including after a cancel, once the result is fixed.
  co_await call_ctx.finish();
  co_return ToolCallOutcome::from_result(std::move(result));
}

rt::Task<void> Run::append_result(const ToolCall& call, const ToolCallOutcome& outcome) {
  // Calls that returned images use the message variant that carries them.
  if (outcome.images.empty()) {
    messages_.push_back(Message::tool_result(call.id, outcome.output, outcome.is_error));
  } else {
    messages_.push_back(Message::tool_result_with_images(call.id, outcome.output, outcome.images,
                                                         outcome.is_error));
  }
  co_return;
}

rt::Task<void> Run::remember(const ToolCall& call, const ToolCallOutcome& outcome) {
  if (!cfg_.memory) co_return;
  // Success means exit code 0 here, not the outcome's is_error flag.
  const bool success = outcome.exit_code == 0;
  std::vector<std::string> tools{call.name};
  Result<std::string, GeneralError> stored = unexpected(GeneralError());
  std::string text = cut_memory_text(outcome.output);
  if (success) {
    stored = co_await cfg_.memory->remember_success(prompt_, std::move(tools), std::move(text));
  } else {
    // The failure call takes the text before the tool list, the reverse of the success call.
    stored = co_await cfg_.memory->remember_failure(prompt_, std::move(text), std::move(tools));
  }
  // A failed store is only logged. The run goes on, and no MemoryStored event is sent.
  if (!stored) {
    OVRIN_RUN_LOG(Warn, *this)
        .message("Failed to store memory after tool execution: {}", stored.error().message());
    co_return;
  }
  if (streams()) {
    std::string kind = success ? "success" : "failure";
    AgentEvent event = agent_events::MemoryStored{std::move(*stored), kind,
                                                  success ? 0.8f : 0.9f, {kind, call.name}};
    co_await send(std::move(event));
  }
}

rt::Task<void> Run::record_full(const ToolCall& call, const json::Value& args,
                                rt::Clock::time_point start,
                                std::optional<ToolCallOutcome> refused) {
  ToolCallOutcome outcome;
  // A refused outcome skips execution but is still recorded, notified, remembered and appended
  // like a real one.
  if (refused) {
    outcome = std::move(*refused);
  } else {
    outcome = co_await execute_call(call, args);
  }
  // Measured right after execution and before sanitising, hooks and memory, so the duration covers
  // only the call.
  const uint64_t duration_ms = elapsed_ms(start);
  {
    log::SpanGuard guard = span.enter();
    record_tool_result(outcome.exit_code, rt::Clock::now() - start);
  }
  // Sanitised before anything below sees the output: recent calls, hooks, memory, events and the
  // message list.
  outcome.output = sanitize(std::move(outcome.output));
  // Records the name, arguments and error flag of every call that passes through here.
  recent_->push(call.name, args, outcome.is_error);
  loop_.notify_post_tool_use(sid(), call.name, outcome.output, duration_ms, args,
                             outcome.exit_code == 0);
  co_await remember(call, outcome);
  if (streams()) {
    AgentEvent end = agent_events::ToolEnd{call.id, call.name, outcome.output, outcome.exit_code,
                                           outcome.metadata};
    co_await send(std::move(end));
  }
  co_await append_result(call, outcome);
}

rt::Task<void> Run::record_short(const ToolCall& call, const json::Value& args,
                                 rt::Clock::time_point start) {
  // Unlike record_full, this path takes no refused outcome and does not update recent calls or
  // memory.
  ToolCallOutcome outcome = co_await execute_call(call, args);
  // Sanitised here too: every path that carries tool output out of the core masks it.
  outcome.output = sanitize(std::move(outcome.output));
  // The message is appended before telemetry, the event and the hook, so the measured duration
  // also includes the append.
  co_await append_result(call, outcome);
  const uint64_t duration_ms = elapsed_ms(start);
  {
    log::SpanGuard guard = span.enter();
    record_tool_result(outcome.exit_code, rt::Clock::now() - start);
  }
  if (streams()) {
    AgentEvent end = agent_events::ToolEnd{call.id, call.name, outcome.output, outcome.exit_code,
                                           outcome.metadata};
    co_await send(std::move(end));
  }
  loop_.notify_post_tool_use(sid(), call.name, outcome.output, duration_ms, args,
                             outcome.exit_code == 0);
}

rt::Task<bool> Run::parallel_write_batch(const std::vector<ToolCall>& calls) {
  // Returning false runs nothing, and the caller handles the calls one by one. The batch needs at
  // least two calls, no hook executor and no confirmation manager.
  if (calls.size() < 2 || cfg_.hook_executor || cfg_.confirmation_manager) co_return false;
  std::set<std::string> paths;
  for (const ToolCall& call : calls) {
    if (!is_file_write_tool(call.name)) co_return false;
    std::optional<std::string> path = path_argument(call.args);
    // A missing path or a repeated one ends the batch. For example, two writes to a.txt would race
    // on the same file.
    if (!path || !paths.insert(std::move(*path)).second) co_return false;
    // Only calls that every gate lets through at once run side by side; any other call takes
    // the one-by-one path, which refuses it with its own text.
    if (nul_path_refusal(call.name, call.args, loop_.tool_context().workspace)) co_return false;
    if (cfg_.skill_registry && !instruction_skills_allow(*cfg_.skill_registry, call.name)) {
      co_return false;
    }
    // Only an explicit Allow qualifies. Having no permission checker at all also ends the batch.
    if (!cfg_.permission_checker ||
        cfg_.permission_checker->check(call.name, call.args) != PermissionDecision::Allow) {
      co_return false;
    }
  }
  OVRIN_RUN_LOG(Info, *this)
      .field("count", calls.size())
      .message("Parallel write batch: executing {} independent file writes concurrently",
               calls.size());

  const std::shared_ptr<const ToolExecutor>& executor = loop_.tool_executor();
  std::vector<std::optional<rt::JoinHandle<Result<ToolResult, GeneralError>>>> tasks;
  tasks.reserve(calls.size());
  for (const ToolCall& call : calls) {
    if (guard_refuses(executor->guard_policy().get(), false, call.name, call.args)) {
      tasks.emplace_back();
      continue;
    }
    tasks.emplace_back(
        rt::spawn(run_direct(executor, call.name, call.args, loop_.tool_context(), span)));
  }
  // Results are joined in call order, so events and messages follow the order of the calls
  // whatever order the tasks finish in.
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    // Keeps the guard-denied text for calls that got no task.
    Result<ToolResult, GeneralError> result = unexpected(GeneralError(guard_denied_text(call.name)));
    if (tasks[i]) {
      Result<Result<ToolResult, GeneralError>, rt::JoinError> joined = co_await tasks[i]->join();
      if (joined) {
        result = std::move(*joined);
      } else {
        // A task that ended without a value becomes an error result for that call alone. The rest
        // of the batch goes on.
        result = unexpected(GeneralError("task panicked: " + joined.error().message()));
      }
    }
    // Every call in the batch is counted, refused ones included. This loop sends no telemetry,
    // hooks or memory for them.
    ++tool_calls_count_;
    ToolCallOutcome outcome = ToolCallOutcome::from_result(std::move(result));
    outcome.output = sanitize(std::move(outcome.output));
    if (streams()) {
      AgentEvent end = agent_events::ToolEnd{call.id, call.name, outcome.output,
                                             outcome.exit_code, outcome.metadata};
      co_await send(std::move(end));
    }
    co_await append_result(call, outcome);
  }
  co_return true;
}

}  // namespace loop_detail

}  // namespace ovrin::code
