// Sessions that run as a named agent definition.
#include "core/session/agent.hpp"

#include <utility>

#include "core/permissions/permission.hpp"

namespace ovrin::code {
namespace {

// The definition fills only what the caller left unset.
SessionOptions apply_definition(const std::string& workspace, const AgentDefinition& definition,
                                SessionOptions options) {
  // The definition's rules are checked for being non-empty, not for what they decide.
  const PermissionPolicy& policy = definition.permissions;
  // Any rule counts, ask rules included: a definition that only asks must still be asked.
  const bool has_rules = !policy.deny.empty() || !policy.allow.empty() || !policy.ask.empty();
  // A checker the caller already supplied wins; a definition with no rules installs none.
  if (!options.permission_checker && has_rules)
    options.permission_checker = make_permission_checker(policy, workspace);
  // The step limit is copied whenever the definition has one, including zero.
  if (!options.max_tool_rounds && definition.max_steps)
    options.max_tool_rounds = definition.max_steps;
  if (!options.model && definition.model) {
    const AgentModelConfig& m = *definition.model;
    // A missing provider defaults to "anthropic": {"gpt-4o", none} becomes "anthropic/gpt-4o".
    options.model = m.provider.value_or("anthropic") + "/" + m.model;
  }
  // The definition's prompt can fill only the extra slot. The caller's other slots are kept, and
  // the caller's own extra wins.
  if (definition.prompt) {
    if (!options.prompt_slots) options.prompt_slots = SystemPromptSlots{};
    if (!options.prompt_slots->extra) options.prompt_slots->extra = *definition.prompt;
  }
  return options;
}

}  // namespace

rt::Task<Result<SessionHandle, CodeError>> Agent::session_for_agent_async(
    std::string workspace, AgentDefinition definition,
    std::optional<SessionOptions> options) const {
  // The definition is applied before session_async, so the rest of opening is identical to a plain
  // session.
  SessionOptions filled =
      apply_definition(workspace, definition, std::move(options).value_or(SessionOptions{}));
  co_return co_await session_async(std::move(workspace), std::move(filled));
}

Result<SessionHandle, CodeError> Agent::session_for_agent(
    std::string workspace, const AgentDefinition& definition,
    std::optional<SessionOptions> options) const {
  // The blocking form fills in the same way, then blocks in session().
  SessionOptions filled =
      apply_definition(workspace, definition, std::move(options).value_or(SessionOptions{}));
  return session(std::move(workspace), std::move(filled));
}

}  // namespace ovrin::code
