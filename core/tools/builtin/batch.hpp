// The "batch" tool: several independent tool calls in one, all started at once, reported in
// list order. Every invocation passes what a top-level call passes: the call gate of the run
// making the call (the context's, when there is one), the guard policy and the workspace
// boundary, then the registry's execution step. Thread-safe: calls may run concurrently.
#pragma once

#include <memory>
#include <string>

#include "core/permissions/permission.hpp"
#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"
#include "core/tools/tool_gate.hpp"

namespace ovrin::code {

class BatchTool final : public Tool {
 public:
  // The registry is held weakly: it holds this tool, and a strong handle would keep both alive
  // for ever. A call made after the registry is gone fails.
  explicit BatchTool(std::weak_ptr<const ToolRegistry> registry,
                     PermissionCheckerHandle guard_policy = nullptr);

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  const ToolDefinition* fixed_definition() const override { return kept_definition(*this); }
  bool sends_output() const override { return true; }  // through its bash invocations
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                     const ToolContext& ctx) const override;

 private:
  std::weak_ptr<const ToolRegistry> registry_;
  PermissionCheckerHandle guard_policy_;
};

}  // namespace ovrin::code
