// The gates a model's tool call passes before it runs - skill restriction, the pre_tool_use
// hook (with its retry, skip and argument-changing answers), the permission decision and human
// confirmation - as functions the turn loop and the batch tool's gate share, and that gate
// itself. Functions are stateless; LoopToolGate is immutable apart from the shared recent-calls
// list, which has its own lock, so concurrent checks are safe.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_config.hpp"
#include "core/agent/agent_loop.hpp"
#include "core/hooks/hook_event.hpp"
#include "core/tools/tool_gate.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// The refusal texts the model reads.
std::string skill_refusal_text(std::string_view tool);
std::string hook_block_text(std::string_view tool, std::string_view reason);
std::string hook_skip_text(std::string_view tool);
std::string permission_denied_text(std::string_view tool);
inline constexpr std::string_view kDenyRuleReason = "Blocked by deny rule in permission policy";
std::string no_confirmation_manager_text(std::string_view tool);
std::string rejected_text(std::string_view tool, std::optional<std::string_view> reason);
std::string confirmation_closed_text(std::string_view tool);
std::string confirmation_timeout_text(std::string_view tool, uint64_t timeout_ms);
std::string guard_denied_text(std::string_view tool);

// The run's recent fully recorded calls, "{name}:{args} => ok|error", oldest first, at most 8.
class RecentToolCalls {
 public:
  void push(std::string_view name, const json::Value& args, bool is_error);
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> entries_;
};

// What the pre_tool_use hook made of a call.
struct PreToolDecision {
  enum class Kind { Pass, Block, Skip };
  Kind kind = Kind::Pass;
  json::Value args;    // Pass: the arguments to run with (changed by the hook or not)
  std::string reason;  // Block: why
};

// Fires pre_tool_use and waits. Retry waits the asked delay and fires again, at most
// kMaxHookRetries times, then blocks; Continue with a payload whose "args" is an object runs
// with those arguments (any other "args" blocks the call); Skip does not run the tool.
rt::Task<PreToolDecision> decide_pre_tool_use(const HookExecutor& hooks,
                                              hook_events::PreToolUse event);

// The human's verdict on an "ask" call; `refusal` is set when it may not run.
struct ConfirmationOutcome {
  std::optional<std::string> refusal;
};

// Asks the manager (when it wants to be asked) and waits at most the policy's timeout. With
// `events` it sends confirmation_required and then confirmation_received or _timeout. The
// answer "no confirmation required" is reported through `needed` = false.
rt::Task<ConfirmationOutcome> confirm_tool_call(const ConfirmationManager& manager,
                                                std::string tool_id, std::string tool_name,
                                                json::Value args,
                                                const std::optional<AgentEventSender>& events,
                                                bool* needed = nullptr);

// Guard policy "ask" counts as deny when nobody can be asked.
bool guard_refuses(const PermissionChecker* guard, bool has_confirmation,
                   std::string_view tool_name, const json::Value& args);

// The gate of the batch tool's invocations: skill restriction, pre_tool_use hook, permission
// decision and confirmation (without events), as for a top-level call.
class LoopToolGate final : public ToolCallGate {
 public:
  LoopToolGate(AgentConfig config, std::optional<std::string> session_id,
               std::shared_ptr<const RecentToolCalls> recent, PermissionCheckerHandle guard);

  rt::Task<GateVerdict> check(const std::string& tool_name, const json::Value& args,
                              const ToolContext& ctx) const override;

 private:
  AgentConfig config_;
  std::optional<std::string> session_id_;
  std::shared_ptr<const RecentToolCalls> recent_;
  PermissionCheckerHandle guard_;
};

}  // namespace ovrin::code
