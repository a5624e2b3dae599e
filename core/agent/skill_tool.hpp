// The "Skill" tool: runs one skill of the session's registry in a child agent run whose role
// carries the skill's instructions and whose permissions are the session's narrowed to the
// skill's allowed-tools. The grants live only in the child's configuration, so they end with
// it. Stateless between calls; several calls may run at once. The executor is held weakly: its
// registry holds this tool.
#pragma once

#include <optional>
#include <string>

#include "core/agent/agent_config.hpp"
#include "core/agent/agent_loop.hpp"
#include "core/llm/client_slot.hpp"
#include "core/tools/executor.hpp"
#include "core/tools/tool.hpp"

namespace ovrin::code {

inline constexpr std::string_view kSkillToolName = "Skill";

struct SkillToolArgs {
  std::string skill_name;
  std::optional<std::string> prompt;

  // A bare string; an object with "skill_name", "skillName" or "name" (first present) and
  // "prompt" or "query"; else what its "input", or failing that its "arguments", holds.
  static std::optional<SkillToolArgs> read(const json::Value& args);
  bool operator==(const SkillToolArgs&) const = default;
};

// A call passes only when both the session's checker and the skill's policy allow it: either's
// deny wins, and the session's ask (no checker counts as ask) stays an ask.
class NarrowedPermissionChecker final : public PermissionChecker {
 public:
  NarrowedPermissionChecker(PermissionCheckerHandle session, PermissionCheckerHandle skill)
      : session_(std::move(session)), skill_(std::move(skill)) {}
  PermissionDecision check(std::string_view tool_name, const json::Value& args) const override;

 private:
  PermissionCheckerHandle session_;
  PermissionCheckerHandle skill_;
};

// The allow rules of a skill's grants: the tool alone for the pattern "*", else "tool(pattern)".
PermissionPolicy skill_grant_policy(const Skill& skill);

class SkillTool final : public Tool {
 public:
  SkillTool(AgentConfig config, SkillRegistryHandle registry, LlmClientSlotHandle llm_client,
            std::shared_ptr<const ToolExecutor> tool_executor)
      : config_(std::move(config)),
        registry_(std::move(registry)),
        llm_client_(std::move(llm_client)),
        tool_executor_(std::move(tool_executor)) {}

  std::string name() const override { return std::string(kSkillToolName); }
  std::string description() const override;
  json::Value parameters() const override;
  const ToolDefinition* fixed_definition() const override { return kept_definition(*this); }
  bool sends_output() const override { return true; }  // the child run's commands
  // Errors: "missing field 'skill_name'", "Skill '{}' not found", the child run's own, and
  // "Operation cancelled by user" when the call's run is cancelled during the child run.
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;

  // The child run's configuration for `skill` (exposed for its tests).
  AgentConfig child_config(const Skill& skill, const std::filesystem::path& workspace) const;

 private:
  AgentConfig config_;
  SkillRegistryHandle registry_;
  LlmClientSlotHandle llm_client_;
  std::weak_ptr<const ToolExecutor> tool_executor_;
};

}  // namespace ovrin::code
