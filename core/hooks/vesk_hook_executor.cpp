/*
 * Turns hook events into harness events, and the harness's decisions back into hook results. fire
 * maps an event with vesk_event_of, and unmapped kinds are allowed at once. Kinds for which
 * vesk::awaits_decision is false are sent from a spawned background task while the loop continues.
 * The remaining kinds wait for the client's reply, which hook_result_of converts. Every send
 * failure is logged and the action allowed, and create connects and completes the handshake before
 * an executor exists.
 */
#include "core/hooks/vesk_hook_executor.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/base/overloaded.hpp"
#include "platform/base/uuid.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/quote.hpp"

namespace ovrin::code {
namespace {

using json::Value;
using vesk::VeskEventType;

// A deferral waits at most this long per retry, however long the harness asks for.
constexpr uint64_t kMaxDeferMs = 10000;

// Absent text becomes JSON null, so the key is still present in the payload.
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

std::string_view error_kind_name(HookErrorType t) {
  switch (t) {
    case HookErrorType::ToolFailure:
      return "ToolFailure";
    case HookErrorType::LlmFailure:
      return "LlmFailure";
    case HookErrorType::PermissionDenied:
      return "PermissionDenied";
    case HookErrorType::Timeout:
      return "Timeout";
    case HookErrorType::Other:
      return "Other";
  }
  // Reached only for a value outside the listed enumerators; it still yields a name.
  return "Other";
}

std::string_view kind_name(HookEventType t) {
  switch (t) {
    case HookEventType::PreToolUse:
      return "PreToolUse";
    case HookEventType::PostToolUse:
      return "PostToolUse";
    case HookEventType::GenerateStart:
      return "GenerateStart";
    case HookEventType::GenerateEnd:
      return "GenerateEnd";
    case HookEventType::SessionStart:
      return "SessionStart";
    case HookEventType::SessionEnd:
      return "SessionEnd";
    case HookEventType::SkillLoad:
      return "SkillLoad";
    case HookEventType::SkillUnload:
      return "SkillUnload";
    case HookEventType::PrePrompt:
      return "PrePrompt";
    case HookEventType::PostResponse:
      return "PostResponse";
    case HookEventType::OnError:
      return "OnError";
  }
  // Used only in the debug line logged for unmapped events.
  return "";
}

// At tool use the loop runs the tool with {"args": ...}; the harness names them "arguments".
HookResult tool_change(const Value& payload) {
  // A non-object payload, null included, or one without "arguments" becomes a block. Example:
  // {"arguments":{"command":"pwd"}} becomes the result payload {"args":{"command":"pwd"}}.
  const Value* args = payload.is_object() ? payload.get("arguments") : nullptr;
  if (args == nullptr) return HookResult::block("modified payload holds no arguments");
  return HookResult::continue_(Value::object({{"args", *args}}));
}

// Wraps an already decided result in a task, so fire returns the same type whether or not it talks
// to the harness.
rt::Task<HookResult> ready(HookResult r) { co_return r; }

// The client pointer is taken by value so the spawned task keeps the client alive after fire
// returns. No one awaits this task, so a failure can only be logged.
rt::Task<void> send_in_background(std::shared_ptr<const vesk::VeskClient> client,
                                  VeskEventType type, Value payload) {
  auto sent = co_await client->send_event(type, std::move(payload));
  if (!sent) {
    OVRIN_WARN(kVeskExecutorLogTarget, "VESK fire-and-forget error: {}", sent.error().to_string());
  }
}

// Any send or reply error yields continue_, so a lost harness never stops the loop; only a
// received decision can block.
rt::Task<HookResult> fire_waiting(std::shared_ptr<const vesk::VeskClient> client,
                                  VeskEventType type, Value payload, HookEventType kind) {
  auto decision = co_await client->send_event(type, std::move(payload));
  if (!decision) {
    OVRIN_WARN(kVeskExecutorLogTarget, "VESK error: {}, allowing by default",
               decision.error().to_string());
    co_return HookResult::continue_();
  }
  OVRIN_DEBUG(kVeskExecutorLogTarget, "VESK decision: {}", vesk::decision_debug_text(*decision));
  co_return hook_result_of(*decision, kind);
}

// Both connecting and the handshake must succeed. The first error is returned as the VeskError,
// and no executor is built.
rt::Task<Result<std::shared_ptr<const VeskHookExecutor>, vesk::VeskError>> connect_and_greet(
    vesk::VeskTransportConfig config) {
  auto client = co_await vesk::VeskClient::connect(std::move(config));
  if (!client) co_return unexpected(std::move(client.error()));
  auto hello = co_await (*client)->handshake();
  if (!hello) co_return unexpected(std::move(hello.error()));
  co_return std::make_shared<const VeskHookExecutor>(std::move(*client), uuid_v4());
}

}  // namespace

std::optional<VeskEventOut> vesk_event_of(const HookEvent& event) {
  namespace he = hook_events;
  using Out = std::optional<VeskEventOut>;
  // GenerateEnd, SkillLoad and SkillUnload map to nothing. GenerateStart and PrePrompt both go out
  // as PrePrompt with different payloads. PostToolUse and PostResponse both go out as PostAction.
  return std::visit(
      Overloaded{
          [](const he::PreToolUse& e) -> Out {
            Value::Array recent(e.recent_tools.begin(), e.recent_tools.end());
            return VeskEventOut{VeskEventType::PreAction,
                                Value::object({{"tool", e.tool},
                                               {"arguments", e.args},
                                               {"working_directory", e.working_directory},
                                               {"recent_tools", Value(std::move(recent))}})};
          },
          [](const he::PostToolUse& e) -> Out {
            // A missing exit code is sent as null rather than left out.
            Value exit_code = e.result.exit_code ? Value(*e.result.exit_code) : Value(nullptr);
            return VeskEventOut{
                VeskEventType::PostAction,
                Value::object({{"tool", e.tool},
                               {"arguments", e.args},
                               {"result", Value::object({{"success", e.result.success},
                                                         {"output", e.result.output},
                                                         {"exit_code", std::move(exit_code)},
                                                         {"duration_ms", e.result.duration_ms}})}})};
          },
          [](const he::GenerateStart& e) -> Out {
            return VeskEventOut{VeskEventType::PrePrompt,
                                Value::object({{"prompt", e.prompt}, {"session_id", e.session_id}})};
          },
          [](const he::GenerateEnd&) -> Out { return std::nullopt; },
          [](const he::SessionStart& e) -> Out {
            return VeskEventOut{VeskEventType::SessionStart,
                                Value::object({{"session_id", e.session_id},
                                               {"system_prompt", optional_text(e.system_prompt)},
                                               {"model_provider", e.model_provider},
                                               {"model_name", e.model_name}})};
          },
          [](const he::SessionEnd& e) -> Out {
            return VeskEventOut{VeskEventType::SessionEnd,
                                Value::object({{"session_id", e.session_id},
                                               {"duration_ms", e.duration_ms}})};
          },
          [](const he::SkillLoad&) -> Out { return std::nullopt; },
          [](const he::SkillUnload&) -> Out { return std::nullopt; },
          [](const he::PrePrompt& e) -> Out {
            return VeskEventOut{VeskEventType::PrePrompt,
                                Value::object({{"prompt", e.prompt},
                                               {"system_prompt", optional_text(e.system_prompt)},
                                               {"message_count", e.message_count}})};
          },
          [](const he::PostResponse& e) -> Out {
            return VeskEventOut{
                VeskEventType::PostAction,
                Value::object({{"response_text", e.response_text},
                               {"tool_calls_count", e.tool_calls_count},
                               {"usage", Value::object({{"prompt_tokens", e.usage.prompt_tokens},
                                                        {"completion_tokens",
                                                         e.usage.completion_tokens},
                                                        {"total_tokens", e.usage.total_tokens}})},
                               {"duration_ms", e.duration_ms}})};
          },
          [](const he::OnError& e) -> Out {
            return VeskEventOut{VeskEventType::Error,
                                Value::object({{"error_type", error_kind_name(e.error_type)},
                                               {"error_message", e.error_message},
                                               {"context", e.context}})};
          },
      },
      static_cast<const HookEvent::variant&>(event));
}

HookResult hook_result_of(const vesk::Decision& decision, HookEventType event) {
  // Only PreToolUse counts as tool use. There a changed payload must be renamed from the harness's
  // "arguments" to the loop's "args".
  const bool tool_use = event == HookEventType::PreToolUse;
  return std::visit(
      Overloaded{
          [&](const vesk::AllowDecision& a) {
            if (!a.modified_payload) return HookResult::continue_();
            if (!tool_use) return HookResult::continue_(*a.modified_payload);
            const Value* args =
                a.modified_payload->is_object() ? a.modified_payload->get("arguments") : nullptr;
            // On tool use, an allow whose payload lacks "arguments" continues unchanged, whereas a
            // modify without them blocks. Example: allow with {"tool":"bash"} continues with no
            // payload.
            if (args == nullptr) return HookResult::continue_();
            return tool_change(*a.modified_payload);
          },
          [](const vesk::BlockDecision& b) { return HookResult::block(b.reason); },
          [&](const vesk::ModifyDecision& m) {
            if (tool_use) return tool_change(m.modified_payload);
            // Outside tool use the harness's payload passes through as is, even when it is null.
            return HookResult::continue_(m.modified_payload);
          },
          [](const vesk::DeferDecision& d) {
            if (d.reason) {
              OVRIN_DEBUG(kVeskExecutorLogTarget, "VESK defer: {}", *d.reason);
            }
            // Example: a request of 500 ms retries after 500. A request of 18446744073709551615 ms
            // is cut to 10000.
            return HookResult::retry(std::min(d.retry_after_ms, kMaxDeferMs));
          },
          [](const vesk::EscalateDecision& e) { return HookResult::block(e.reason); },
      },
      static_cast<const vesk::Decision::variant&>(decision));
}

VeskHookExecutor::VeskHookExecutor(std::shared_ptr<const vesk::VeskClient> client,
                                   std::string agent_id)
    : client_(std::move(client)), agent_id_(std::move(agent_id)) {}

rt::Task<Result<std::shared_ptr<const VeskHookExecutor>, vesk::VeskError>>
VeskHookExecutor::create(vesk::VeskTransportConfig config) {
  return connect_and_greet(std::move(config));
}

// fire awaits nothing itself; each branch returns a task that the caller awaits.
rt::Task<HookResult> VeskHookExecutor::fire(const HookEvent& event) const {
  std::optional<VeskEventOut> out = vesk_event_of(event);
  if (!out) {
    OVRIN_DEBUG(kVeskExecutorLogTarget, "Event {} not mapped to VESK, allowing",
                kind_name(event.event_type()));
    return ready(HookResult::continue_());
  }
  if (!vesk::awaits_decision(out->type)) {
    // The spawned task owns its copy of the client pointer and the moved payload, so nothing
    // refers back to this call after it returns.
    rt::spawn(send_in_background(client_, out->type, std::move(out->payload)));
    return ready(HookResult::continue_());
  }
  // The hook event's own type is passed rather than the harness type, so hook_result_of can tell
  // tool use apart.
  return fire_waiting(client_, out->type, std::move(out->payload), event.event_type());
}

std::string VeskHookExecutor::debug_text() const {
  // Produces the form shown in the header, with the agent id quoted by text::debug_quoted.
  return "VeskHookExecutor { agent_id: " + text::debug_quoted(agent_id_) +
         ", depth: " + std::to_string(depth_) + " }";
}

}  // namespace ovrin::code
