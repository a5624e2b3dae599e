// The front every tool call of a session runs through: the guard permission policy, the
// workspace boundary, a snapshot of the file a write/edit/patch call is about to change, the
// registry's execution step, the marking of file-changing results and the log lines around.
// Thread-safe: the executor is immutable after create(); any number of calls may run at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/permissions/permission.hpp"
#include "core/records/error.hpp"
#include "core/tools/registry.hpp"
#include "core/tools/snapshot.hpp"
#include "core/tools/tool.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/log/span.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

class BatchTool;

// Masks secrets in a text before it reaches a log (the security provider supplies one).
using LogRedactor = std::function<std::string(std::string_view)>;

struct ToolExecutorOptions {
  // Consulted on every call; a Deny ends the call. Empty: no guard.
  PermissionCheckerHandle guard_policy;
  // Applied to tool arguments before they are logged at debug level. Empty: logged as they are.
  LogRedactor redactor;
  // Shares the registry's definition lists with the other registries of the pool.
  ToolDefinitionPoolHandle definition_pool;
  // The stateless built-in tools, shared: the registry is a layer over them. Absent: they are
  // registered in the registry itself.
  std::shared_ptr<const ToolRegistry> shared_tools;
};

class ToolExecutor {
 public:
  // Most bytes of (redacted) arguments a debug log line carries.
  static constexpr size_t kMaxLoggedArgsBytes = 300;

  // A registry for `workspace` with the built-in tools (its own or the shared ones) and the
  // batch tool (sharing the guard policy), and a snapshot store holding at most 500 snapshots.
  static std::shared_ptr<ToolExecutor> create(std::string_view workspace,
                                              ToolExecutorOptions options = {});

  ToolExecutor(const ToolExecutor&) = delete;
  ToolExecutor& operator=(const ToolExecutor&) = delete;

  const std::string& workspace() const { return workspace_; }
  const std::shared_ptr<ToolRegistry>& registry() const { return registry_; }
  const std::shared_ptr<FileSnapshotStore>& snapshots() const { return snapshots_; }
  const PermissionCheckerHandle& guard_policy() const { return options_.guard_policy; }
  // The registered batch tool.
  const std::shared_ptr<BatchTool>& batch_tool() const { return batch_; }

  // A direct run by name with the registry's context: guard, snapshot, run; no boundary check.
  // `args` is borrowed until the task completes.
  rt::Task<Result<ToolResult, GeneralError>> execute(std::string name, const json::Value& args,
                                                     log::Span span = log::current_span()) const;
  // A model's call with its own context: guard, boundary, snapshot, run. `args` and `ctx` are
  // borrowed until the task completes.
  rt::Task<Result<ToolResult, GeneralError>> execute_with_context(
      std::string name, const json::Value& args, const ToolContext& ctx,
      log::Span span = log::current_span()) const;

  // Fails when the guard policy answers Deny; Allow and Ask pass. Logs nothing.
  Result<void, GeneralError> check_guard_policy(std::string_view name,
                                                const json::Value& args) const;
  static Result<void, GeneralError> check_guard(const PermissionChecker* policy,
                                                std::string_view name, const json::Value& args);

  // Keeps path-taking calls inside the context's workspace: the "file_path" of read, edit,
  // write and patch, the "path" of grep, glob and ls, and the literal leading part of the glob
  // tool's "pattern" and of grep's "glob". A path not created yet is judged by its nearest
  // existing ancestor; symbolic links on the way, dangling ones included, are followed.
  static Result<void, std::string> check_workspace_boundary(std::string_view name,
                                                            const json::Value& args,
                                                            const ToolContext& ctx);

  // For write, edit and patch calls with a text "file_path": records the file's content (empty
  // when it does not exist). Never fails the call; a read failure is logged.
  void capture_snapshot(std::string_view name, const json::Value& args) const;

  void register_dynamic_tool(ToolHandle tool) const;
  void unregister_tools_by_prefix(std::string_view prefix) const;

 private:
  ToolExecutor(std::string workspace, ToolExecutorOptions options);

  void log_executing(std::string_view name, const json::Value& args) const;
  rt::Task<Result<ToolResult, GeneralError>> run_and_finish(std::string name,
                                                            const json::Value& args,
                                                            const ToolContext& ctx,
                                                            log::Span span) const;

  std::string workspace_;
  ToolExecutorOptions options_;
  std::shared_ptr<ToolRegistry> registry_;
  std::shared_ptr<FileSnapshotStore> snapshots_;
  std::shared_ptr<BatchTool> batch_;
};

}  // namespace ovrin::code
