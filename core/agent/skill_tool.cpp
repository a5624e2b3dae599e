/*
 * Runs a named skill as a child AgentLoop. The child's config carries the skill's text as its
 * role, a registry holding only that skill, and a checker combining the session's decision with
 * the skill's. skill_grant_policy turns the skill's allowed-tools into deny-by-default allow
 * rules, and NarrowedPermissionChecker lets a call through only when that policy and the session
 * agree. execute parses loosely shaped arguments, looks the skill up, and locks the weakly held
 * executor. It then races the child run against the caller's cancellation token when there is one,
 * and returns the child's text with metadata.
 */
#include "core/agent/skill_tool.hpp"

#include <fmt/format.h>

#include "platform/json/codec.hpp"
#include "platform/runtime/cancel.hpp"

namespace ovrin::code {
namespace {

std::optional<SkillToolArgs> read_from(const json::Value& v) {
  if (const std::string* name = v.get_string()) return SkillToolArgs{*name, std::nullopt};
  if (!v.is_object()) return std::nullopt;
  const json::Value* name = nullptr;
  // The first key present wins even when its value is not a string. So {"skill_name":1,"name":"x"}
  // finds no usable name at this level and falls through to "input" and "arguments".
  for (std::string_view key : {"skill_name", "skillName", "name"}) {
    if ((name = v.get(key))) break;
  }
  if (name && name->is_string()) {
    SkillToolArgs out{name->as_string(), std::nullopt};
    const json::Value* prompt = v.get("prompt");
    // "query" is tried only when "prompt" is absent, so a non-string prompt hides a string query
    // and leaves the prompt empty.
    if (!prompt) prompt = v.get("query");
    if (prompt && prompt->is_string()) out.prompt = prompt->as_string();
    return out;
  }
  // Once "input" is present its result is returned as is, so {"input":1,"arguments":{…}} yields
  // nothing without trying "arguments".
  if (const json::Value* input = v.get("input")) return read_from(*input);
  if (const json::Value* arguments = v.get("arguments")) return read_from(*arguments);
  return std::nullopt;
}

// What the child's tool gate reads: every granted tool passes the skill restriction, whatever
// its pattern, and the policy then judges the pattern.
SkillHandle gate_copy(const Skill& skill) {
  Skill copy = skill;
  // A skill without allowed_tools is copied unchanged.
  if (copy.allowed_tools) {
    std::string entries;
    for (const AllowedToolEntry& e : skill.allowed_tool_set()) {
      if (e.tool.empty()) continue;
      // The separator goes only between entries. Example: "read(*), bash(git:*)" becomes "read(*),
      // bash(*)". A set with no named tools leaves allowed_tools as an empty string, not cleared.
      entries += (entries.empty() ? "" : ", ") + e.tool + "(*)";
    }
    copy.allowed_tools = std::move(entries);
  }
  return std::make_shared<const Skill>(std::move(copy));
}

}  // namespace

std::optional<SkillToolArgs> SkillToolArgs::read(const json::Value& args) { return read_from(args); }

PermissionDecision NarrowedPermissionChecker::check(std::string_view tool_name,
                                                    const json::Value& args) const {
  // A missing skill checker counts as deny, and a missing session checker as ask. Trace: skill
  // Allow with session Allow gives Allow; skill Ask with session Allow gives Ask; skill Allow with
  // no session gives Ask.
  const PermissionDecision skill =
      skill_ ? skill_->check(tool_name, args) : PermissionDecision::Deny;
  const PermissionDecision session =
      session_ ? session_->check(tool_name, args) : PermissionDecision::Ask;
  if (skill == PermissionDecision::Deny || session == PermissionDecision::Deny)
    return PermissionDecision::Deny;
  if (skill == PermissionDecision::Ask) return PermissionDecision::Ask;
  return session;
}

PermissionPolicy skill_grant_policy(const Skill& skill) {
  PermissionPolicy policy;
  // Anything not matched by a grant is denied, so the child's reach is bounded by the skill's
  // allowed-tools.
  policy.default_decision = PermissionDecision::Deny;
  policy.enabled = true;
  for (const AllowedToolEntry& e : skill.allowed_tool_set()) {
    policy.allow.push_back(PermissionRule::parse(
        e.pattern == "*" ? e.tool : fmt::format("{}({})", e.tool, e.pattern)));
  }
  return policy;
}

std::string SkillTool::description() const {
  return "Invoke a skill with temporary permission grants. Use a JSON object with the canonical "
         "shape {\"skill_name\":\"<skill-name>\",\"prompt\":\"<optional prompt>\"}. Always send "
         "the skill name in the 'skill_name' field. Do not use aliases such as 'name' or "
         "'skillName', and do not wrap the payload in 'input' or 'arguments'. The skill's "
         "allowed-tools are granted during execution and revoked after completion.";
}

json::Value SkillTool::parameters() const {
  using json::Value;
  return Value::object({
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       Value::object({
           {"skill_name",
            Value::object({{"type", "string"},
                           {"description",
                            "Required. Canonical skill identifier to invoke. Always provide this "
                            "exact field name: 'skill_name'."}})},
           {"prompt", Value::object({{"type", "string"},
                                     {"description",
                                      "Optional prompt or query to pass to the skill after it "
                                      "is loaded."}})},
       })},
      {"required", Value::array({"skill_name"})},
      {"examples",
       Value::array({Value::object({{"skill_name", "code-review"}}),
                     Value::object({{"skill_name", "code-review"},
                                    {"prompt",
                                     "Review this patch for correctness and regressions."}})})},
  });
}

AgentConfig SkillTool::child_config(const Skill& skill,
                                    const std::filesystem::path& workspace) const {
  // Starts from the parent's configuration, so every other setting carries over. The session
  // checker is wrapped rather than replaced, so a session deny still binds the child.
  AgentConfig c = config_;
  c.permission_checker = std::make_shared<NarrowedPermissionChecker>(
      config_.permission_checker, make_permission_checker(skill_grant_policy(skill), workspace));
  auto registry = SkillRegistry::create();
  // The child's registry holds only the gate copy, so its tool gate sees pattern-free grants.
  registry->register_skill(gate_copy(skill));
  c.skill_registry = std::move(registry);
  c.prompt_slots.role = fmt::format("You are executing the '{}' skill.\n\n{}\n\n{}", skill.name,
                                    skill.description, skill.content);
  return c;
}

rt::Task<Result<ToolOutput, GeneralError>> SkillTool::execute(const json::Value& args,
                                                              const ToolContext& ctx) const {
  std::optional<SkillToolArgs> parsed = SkillToolArgs::read(args);
  if (!parsed) co_return unexpected(GeneralError("missing field 'skill_name'"));
  // A missing registry is treated like an unknown skill. The name is matched as given, so "Review"
  // does not find "review".
  SkillHandle skill = registry_ ? registry_->get(parsed->skill_name) : nullptr;
  if (!skill) co_return unexpected(GeneralError(fmt::format("Skill '{}' not found", parsed->skill_name)));

  // Locked once, and the strong handle is moved into the loop, keeping the executor alive for the
  // whole child run.
  std::shared_ptr<const ToolExecutor> executor = tool_executor_.lock();
  if (!executor) co_return unexpected(GeneralError("Tool executor is no longer available"));

  ToolContext child_ctx = ctx;
  child_ctx.call_gate = nullptr;  // the child run sets its own
  const std::optional<rt::CancellationToken> cancel = ctx.cancel;
  AgentLoop loop(child_config(*skill, ctx.workspace), child_ctx, llm_client_->get(),
                 std::move(executor));
  std::string prompt =
      parsed->prompt ? *parsed->prompt : fmt::format("Execute the '{}' skill", skill->name);

  // Starts as the cancellation error, so when the race ends because the caller's token fired, this
  // is what the tool returns.
  Result<AgentResult, GeneralError> outcome = unexpected(GeneralError(std::string(kCancelledByUser)));
  // The child ends with the run that made the call (its model request and tools too).
  std::vector<Message> history;
  if (cancel) {
    // The child gets a child token of the caller's, so cancelling the caller reaches the child's
    // model request and tools, while the race stops the wait.
    rt::Task<Result<AgentResult, GeneralError>> child = loop.execute(
        std::move(history), std::move(prompt), ctx.session_id, std::nullopt, cancel->child());
    auto raced = co_await rt::until_cancelled(*cancel, std::move(child));
    if (raced) outcome = std::move(*raced);
  } else {
    outcome = co_await loop.execute(std::move(history), std::move(prompt), ctx.session_id,
                                    std::nullopt, std::nullopt);
  }
  // Errors from the child run pass through unchanged.
  if (!outcome) co_return unexpected(std::move(outcome).error());

  json::Value metadata = json::Value::object({
      {"skill_name", skill->name},
      {"tool_calls", outcome->tool_calls_count},
      {"usage", json::to_value(outcome->usage)},
  });
  co_return ToolOutput::ok(std::move(outcome->text)).with_metadata(std::move(metadata));
}

}  // namespace ovrin::code
