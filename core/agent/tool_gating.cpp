/*
 * Builds the refusal texts the model reads and keeps a short, locked list of recent calls. It also
 * runs the gates a tool call passes before it may run: a NUL-path check, skill restriction, the
 * pre_tool_use hook, the permission decision, human confirmation and, for the batch gate, a guard
 * policy. decide_pre_tool_use and confirm_tool_call are shared by two callers. LoopToolGate::check
 * answers for one batch invocation with a verdict. Run::run_tool_calls walks a reply's calls in
 * order, writing a tool result message or handing the call to record_full or record_short. It also
 * carries a count of consecutive malformed calls from one call to the next.
 */
#include "core/agent/tool_gating.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "core/agent/loop_run.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {

std::string skill_refusal_text(std::string_view tool) {
  return fmt::format("Tool '{}' is not allowed by any active skill.", tool);
}

std::string hook_block_text(std::string_view tool, std::string_view reason) {
  return fmt::format("Tool '{}' blocked by hook: {}", tool, reason);
}

std::string hook_skip_text(std::string_view tool) {
  return fmt::format("Tool '{}' was skipped by a PreToolUse hook and did not run.", tool);
}

std::string permission_denied_text(std::string_view tool) {
  return fmt::format("Permission denied: Tool '{}' is blocked by permission policy.", tool);
}

std::string no_confirmation_manager_text(std::string_view tool) {
  return fmt::format(
      "Tool '{}' requires confirmation but no HITL confirmation manager is configured. "
      "Configure a confirmation policy to enable tool execution.",
      tool);
}

// When the user gives no reason, the text reads "Reason: No reason provided."; the REJECTED
// wording tells the model not to retry the call.
std::string rejected_text(std::string_view tool, std::optional<std::string_view> reason) {
  return fmt::format(
      "Tool '{}' execution was REJECTED by the user. Reason: {}. DO NOT retry this tool call "
      "unless the user explicitly asks you to.",
      tool, reason.value_or("No reason provided"));
}

std::string confirmation_closed_text(std::string_view tool) {
  return fmt::format("Tool '{}' confirmation failed: confirmation channel closed", tool);
}

// The timeout is printed as a raw millisecond count, so 30000 gives "timed out after 30000ms".
std::string confirmation_timeout_text(std::string_view tool, uint64_t timeout_ms) {
  return fmt::format(
      "Tool '{}' execution was REJECTED: user confirmation timed out after {}ms. DO NOT retry "
      "this tool call \u2014 the user did not approve it. Inform the user that the operation "
      "requires their approval and ask them to try again.",
      tool, timeout_ms);
}

std::string guard_denied_text(std::string_view tool) {
  return fmt::format("Defense-in-depth: Tool '{}' is blocked by guard permission policy", tool);
}

// The entry is formatted before the lock is taken, so the lock only covers the deque change; after
// the append, the oldest entries are dropped until at most kRecentToolCallsKept remain.
void RecentToolCalls::push(std::string_view name, const json::Value& args, bool is_error) {
  std::string entry =
      fmt::format("{}:{} => {}", name, json::to_string(args), is_error ? "error" : "ok");
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > kRecentToolCallsKept) entries_.pop_front();
}

// Copies under the lock, so a caller gets a consistent list even while another thread pushes.
std::vector<std::string> RecentToolCalls::snapshot() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

// Loops until the hook gives an answer other than Retry, so the hook fires at most kMaxHookRetries
// + 1 times.
rt::Task<PreToolDecision> decide_pre_tool_use(const HookExecutor& hooks,
                                              hook_events::PreToolUse event) {
  // The copy is fired on every attempt, which leaves event.args free to be moved into the Pass
  // result.
  const HookEvent fired = event;
  for (uint32_t retries = 0;;) {
    HookResult result = co_await hooks.fire(fired);
    switch (result.kind) {
      case HookResult::Kind::Continue: {
        PreToolDecision pass{PreToolDecision::Kind::Pass, std::move(event.args), {}};
        // Only an object payload with an "args" member changes the arguments; a missing payload or
        // a payload without "args" keeps the originals, and an "args" that is not an object blocks
        // the call.
        if (result.modified && result.modified->is_object()) {
          if (json::Value* changed = result.modified->get("args")) {
            if (!changed->is_object()) {
              co_return PreToolDecision{PreToolDecision::Kind::Block, {},
                                        "modified arguments are not an object"};
            }
            pass.args = std::move(*changed);
          }
        }
        co_return pass;
      }
      case HookResult::Kind::Block:
        co_return PreToolDecision{PreToolDecision::Kind::Block, {}, std::move(result.reason)};
      case HookResult::Kind::Skip:
        co_return PreToolDecision{PreToolDecision::Kind::Skip, {}, {}};
      case HookResult::Kind::Retry:
        // retries counts the waits already done; with kMaxHookRetries = 3, the fourth Retry answer
        // blocks instead of waiting again.
        if (retries == kMaxHookRetries) {
          co_return PreToolDecision{
              PreToolDecision::Kind::Block, {},
              fmt::format("still asked to retry after {} retries", kMaxHookRetries)};
        }
        ++retries;
        // The hook's delay is converted with saturation, so a huge delay_ms cannot overflow the
        // duration; the break leaves only the switch, and the loop fires again.
        co_await rt::sleep(rt::saturating_millis(result.delay_ms));
        break;
    }
  }
}

// An empty ConfirmationOutcome means the call may run. This covers no confirmation required,
// approval, and a timeout under AutoApprove; every other ending carries refusal text.
rt::Task<ConfirmationOutcome> confirm_tool_call(const ConfirmationManager& manager,
                                                std::string tool_id, std::string tool_name,
                                                json::Value args,
                                                const std::optional<AgentEventSender>& events,
                                                bool* needed) {
  const bool required = co_await manager.requires_confirmation(tool_name);
  // needed is written before any waiting, so a caller can tell "not required" apart from
  // "approved", since both return an empty outcome.
  if (needed != nullptr) *needed = required;
  if (!required) co_return ConfirmationOutcome{};
  // The policy is read once, so the timeout announced in the event is the same one used for the
  // wait.
  const ConfirmationPolicy policy = co_await manager.policy();
  const uint64_t timeout_ms = policy.default_timeout_ms;
  // The request is registered, and its receiver obtained, before confirmation_required is sent, so
  // an answer sent right after the event has somewhere to arrive.
  rt::oneshot::Receiver<ConfirmationResponse> answer =
      co_await manager.request_confirmation(tool_id, tool_name, args);
  if (events) {
    AgentEvent asked = agent_events::ConfirmationRequired{tool_id, tool_name, args, timeout_ms};
    co_await loop_detail::send_event(events, std::move(asked));
  }
  // The outer Result fails when the timeout elapses; the inner Result fails when the channel
  // closes without an answer.
  Result<Result<ConfirmationResponse, rt::RecvError>, rt::Elapsed> waited =
      co_await rt::timeout(rt::saturating_millis(timeout_ms), answer.recv());
  if (waited && *waited) {
    ConfirmationResponse& response = **waited;
    if (events) {
      AgentEvent received =
          agent_events::ConfirmationReceived{tool_id, response.approved, response.reason};
      co_await loop_detail::send_event(events, std::move(received));
    }
    if (response.approved) co_return ConfirmationOutcome{};
    co_return ConfirmationOutcome{rejected_text(tool_name, response.reason)};
  }
  // The wait ended in time but the channel closed. The event says "rejected" like a timeout, but
  // the model gets the channel-closed text.
  if (waited) {
    if (events) {
      AgentEvent closed = agent_events::ConfirmationTimeout{tool_id, "rejected"};
      co_await loop_detail::send_event(events, std::move(closed));
    }
    co_return ConfirmationOutcome{confirmation_closed_text(tool_name)};
  }
  // handle_timeouts runs only when the wait actually elapsed, not when the channel closed.
  co_await manager.handle_timeouts();
  const bool approve = policy.timeout_action == TimeoutAction::AutoApprove;
  if (events) {
    AgentEvent timed_out =
        agent_events::ConfirmationTimeout{tool_id, approve ? "auto_approved" : "rejected"};
    co_await loop_detail::send_event(events, std::move(timed_out));
  }
  if (approve) co_return ConfirmationOutcome{};
  co_return ConfirmationOutcome{confirmation_timeout_text(tool_name, timeout_ms)};
}

// Refuses only when a guard exists, no confirmation manager is configured, and the guard answers
// Ask; every other combination returns false.
bool guard_refuses(const PermissionChecker* guard, bool has_confirmation,
                   std::string_view tool_name, const json::Value& args) {
  if (guard == nullptr || has_confirmation) return false;
  return guard->check(tool_name, args) == PermissionDecision::Ask;
}

LoopToolGate::LoopToolGate(AgentConfig config, std::optional<std::string> session_id,
                           std::shared_ptr<const RecentToolCalls> recent,
                           PermissionCheckerHandle guard)
    : config_(std::move(config)),
      session_id_(std::move(session_id)),
      recent_(std::move(recent)),
      guard_(std::move(guard)) {}

// Gates run in a fixed order: NUL path, skill, hook, permission, confirmation, then guard. The
// first refusal ends the check, so later gates, and any confirmation prompt, are never reached.
rt::Task<GateVerdict> LoopToolGate::check(const std::string& tool_name, const json::Value& args,
                                          const ToolContext& ctx) const {
  // Every refusal except a hook Skip becomes an error ToolResult for this tool.
  const auto refuse = [&tool_name](std::string text) {
    return GateVerdict::refuse(ToolResult::error(tool_name, std::move(text)));
  };
  if (auto bad = nul_path_refusal(tool_name, args, ctx.workspace)) co_return refuse(*bad);
  if (config_.skill_registry && !instruction_skills_allow(*config_.skill_registry, tool_name)) {
    co_return refuse(skill_refusal_text(tool_name));
  }
  if (listens(config_.hook_executor, HookEventType::PreToolUse)) {
    // An absent session id is sent as an empty string, and a missing recent list as an empty
    // vector.
    hook_events::PreToolUse event{session_id_.value_or(""), tool_name, args,
                                  ctx.workspace.string(),
                                  recent_ ? recent_->snapshot() : std::vector<std::string>()};
    PreToolDecision decision = co_await decide_pre_tool_use(*config_.hook_executor,
                                                            std::move(event));
    switch (decision.kind) {
      case PreToolDecision::Kind::Block:
        co_return refuse(hook_block_text(tool_name, decision.reason));
      case PreToolDecision::Kind::Skip:
        // A skip is built as a ToolResult with exit code 0 rather than through refuse, so the
        // batch sees it as skipped rather than failed.
        co_return GateVerdict::refuse(ToolResult{tool_name, hook_skip_text(tool_name), {}, {}, 0});
      case PreToolDecision::Kind::Pass:
        // A batch runs the arguments it was given; changed ones cannot be handed back.
        if (decision.args != args) {
          co_return refuse(hook_block_text(
              tool_name, "changed arguments cannot be applied inside a batch"));
        }
        break;
    }
  }
  // No permission checker means Ask, so such a call needs the confirmation manager or is refused.
  const PermissionDecision decision = config_.permission_checker
                                          ? config_.permission_checker->check(tool_name, args)
                                          : PermissionDecision::Ask;
  switch (decision) {
    case PermissionDecision::Deny:
      co_return refuse(permission_denied_text(tool_name));
    case PermissionDecision::Allow:
      break;
    case PermissionDecision::Ask: {
      if (!config_.confirmation_manager) co_return refuse(no_confirmation_manager_text(tool_name));
      // A static empty sender lets confirm_tool_call take its const reference while no events are
      // sent for batch invocations.
      static const std::optional<AgentEventSender> kNoEvents;
      ConfirmationOutcome confirmed = co_await confirm_tool_call(
          *config_.confirmation_manager, "batch:" + tool_name, tool_name, args, kNoEvents);
      if (confirmed.refusal) co_return refuse(std::move(*confirmed.refusal));
      break;
    }
  }
  // The guard is consulted last, and only counts when no confirmation manager exists.
  if (guard_refuses(guard_.get(), config_.confirmation_manager != nullptr, tool_name, args)) {
    co_return refuse(guard_denied_text(tool_name));
  }
  co_return GateVerdict::proceed();
}

namespace loop_detail {

// When parallel_write_batch handles the calls, the whole batch returns success without going
// through the per-call gates below.
rt::Task<Result<void, GeneralError>> Run::run_tool_calls(std::vector<ToolCall> calls) {
  if (co_await parallel_write_batch(calls)) co_return Result<void, GeneralError>{};
  for (const ToolCall& call : calls) {
    // Counted before any gate, so refused, skipped and malformed calls all add to
    // tool_calls_count_.
    ++tool_calls_count_;
    const rt::Clock::time_point start = rt::Clock::now();
    OVRIN_RUN_LOG(Info, *this)
        .field("tool_name", call.name)
        .field("tool_id", call.id)
        .message("Tool execution started");

    // A string under "__parse_error" in the arguments marks a call whose arguments could not be
    // parsed; a non-string value there is treated as ordinary arguments.
    const json::Value* parse_error = call.args.is_object() ? call.args.get("__parse_error")
                                                           : nullptr;
    if (parse_error != nullptr && parse_error->is_string()) {
      ++parse_error_count_;
      std::string output = "Error: " + parse_error->as_string();
      OVRIN_RUN_LOG(Warn, *this)
          .field("tool", call.name)
          .field("parse_error_count", parse_error_count_)
          .field("max_parse_retries", cfg_.max_parse_retries)
          .message("Malformed tool arguments from LLM");
      if (streams()) {
        AgentEvent end = agent_events::ToolEnd{call.id, call.name, output, 1, std::nullopt};
        co_await send(std::move(end));
      }
      // The error result is appended before the limit check, so even the call that ends the run
      // has a matching tool result.
      messages_.push_back(Message::tool_result(call.id, output, true));
      // The count is consecutive. With max_parse_retries = 2, the third malformed call in a row
      // makes the count 3, which is greater than 2, and the run fails.
      if (parse_error_count_ > cfg_.max_parse_retries) {
        std::string message = fmt::format(
            "LLM produced malformed tool arguments {} time(s) in a row (max_parse_retries={}); "
            "giving up",
            parse_error_count_, cfg_.max_parse_retries);
        OVRIN_RUN_LOG(Error, *this).message_text(message);
        if (streams()) {
          AgentEvent error = agent_events::Error{message};
          co_await send(std::move(error));
        }
        co_return unexpected(GeneralError(std::move(message)));
      }
      continue;
    }
    // Any well-formed call resets the streak, even if a later gate refuses it.
    parse_error_count_ = 0;

    // A path holding NUL is refused before any rule sees it (a rule would judge the whole
    // text, the file system only what comes before the NUL).
    if (auto bad = nul_path_refusal(call.name, call.args, loop_.tool_context().workspace)) {
      co_await record_full(call, call.args, start, ToolCallOutcome::refused(std::move(*bad)));
      continue;
    }

    // A refusal at a gate: one error tool result, a permission_denied event, nothing else.
    std::optional<std::string> denied;
    // A working copy, because a hook Pass may replace the arguments; everything after this point
    // uses the copy, not call.args.
    json::Value args = call.args;
    if (cfg_.skill_registry && !instruction_skills_allow(*cfg_.skill_registry, call.name)) {
      OVRIN_RUN_LOG(Info, *this)
          .field("tool_name", call.name)
          .message("Tool blocked by skill registry");
      denied = skill_refusal_text(call.name);
    }
    // The hook is not fired once the skill gate has refused.
    if (!denied && listens(cfg_.hook_executor, HookEventType::PreToolUse)) {
      hook_events::PreToolUse event{sid(), call.name, args,
                                    loop_.tool_context().workspace.string(),
                                    recent_->snapshot()};
      PreToolDecision decision =
          co_await decide_pre_tool_use(*cfg_.hook_executor, std::move(event));
      bool skipped = false;
      switch (decision.kind) {
        case PreToolDecision::Kind::Block:
          OVRIN_RUN_LOG(Info, *this)
              .field("tool_name", call.name)
              .message("Tool blocked by PreToolUse hook");
          denied = hook_block_text(call.name, decision.reason);
          break;
        case PreToolDecision::Kind::Skip:
          skipped = true;
          break;
        case PreToolDecision::Kind::Pass:
          args = std::move(decision.args);
          // Arguments changed by the hook are checked for NUL again, because the earlier check
          // only saw the originals.
          if (auto bad = nul_path_refusal(call.name, args, loop_.tool_context().workspace)) {
            denied = std::move(*bad);
          }
          break;
      }
      if (skipped) {
        // A skip adds a non-error tool result and sends no event, and nothing is passed to
        // record_full.
        messages_.push_back(Message::tool_result(call.id, hook_skip_text(call.name), false));
        continue;
      }
    }
    if (denied) {
      if (streams()) {
        // The event carries the arguments as they stood when refused, which may be the hook's
        // changed ones.
        AgentEvent event = agent_events::PermissionDenied{call.id, call.name, args, *denied};
        co_await send(std::move(event));
      }
      messages_.push_back(Message::tool_result(call.id, *denied, true));
      continue;
    }

    // Without a permission checker every call needs a confirmation.
    const PermissionDecision decision = cfg_.permission_checker
                                            ? cfg_.permission_checker->check(call.name, args)
                                            : PermissionDecision::Ask;
    switch (decision) {
      // Deny is answered here directly: the event carries kDenyRuleReason while the model reads
      // permission_denied_text, and record_full is not called.
      case PermissionDecision::Deny: {
        OVRIN_RUN_LOG(Info, *this)
            .field("tool_name", call.name)
            .field("permission", "deny")
            .message("Tool permission denied");
        if (streams()) {
          AgentEvent event = agent_events::PermissionDenied{call.id, call.name, args,
                                                            std::string(kDenyRuleReason)};
          co_await send(std::move(event));
        }
        messages_.push_back(
            Message::tool_result(call.id, permission_denied_text(call.name), true));
        break;
      }
      case PermissionDecision::Allow:
        OVRIN_RUN_LOG(Info, *this)
            .field("tool_name", call.name)
            .field("permission", "allow")
            .message("Tool permission: allow");
        // Passes no outcome, the same as the approved-confirmation path below.
        co_await record_full(call, args, start, std::nullopt);
        break;
      case PermissionDecision::Ask: {
        OVRIN_RUN_LOG(Info, *this)
            .field("tool_name", call.name)
            .field("permission", "ask")
            .message("Tool permission: ask");
        if (!cfg_.confirmation_manager) {
          OVRIN_RUN_LOG(Warn, *this)
              .field("tool_name", call.name)
              .message("Tool requires confirmation but no HITL manager configured");
          std::optional<ToolCallOutcome> refusal =
              ToolCallOutcome::refused(no_confirmation_manager_text(call.name));
          co_await record_full(call, args, start, std::move(refusal));
          break;
        }
        // Defaults to true and is overwritten by confirm_tool_call before any wait.
        bool needed = true;
        ConfirmationOutcome confirmed = co_await confirm_tool_call(
            *cfg_.confirmation_manager, call.id, call.name, args, event_tx_, &needed);
        // When the manager does not require confirmation, the call goes through record_short
        // instead of record_full.
        if (!needed) {
          co_await record_short(call, args, start);
        } else if (confirmed.refusal) {
          std::optional<ToolCallOutcome> refusal =
              ToolCallOutcome::refused(std::move(*confirmed.refusal));
          co_await record_full(call, args, start, std::move(refusal));
        } else {
          co_await record_full(call, args, start, std::nullopt);
        }
        break;
      }
    }
  }
  co_return Result<void, GeneralError>{};
}

}  // namespace loop_detail

}  // namespace ovrin::code
