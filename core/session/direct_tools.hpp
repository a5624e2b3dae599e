// One tool of a session run by the host itself, without the model: read_file, bash, glob and
// grep with their one argument, and any registered tool by name. Each call goes through the
// executor like a model's call (guard policy, workspace boundary) and its output, like a
// model's, through the security provider's redaction. Immutable; calls may overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/error.hpp"
#include "core/security/security_provider.hpp"
#include "core/tools/executor.hpp"
#include "core/tools/tool.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

struct DirectToolResult {
  std::string name;  // as the caller gave it
  std::string output;
  int32_t exit_code = 0;  // 0 when the tool reported success, else 1

  bool operator==(const DirectToolResult&) const = default;
};

// The non-empty lines of a text split at line feeds (a CR before the LF goes with it).
std::vector<std::string> non_empty_lines(std::string_view text);

class DirectTools {
 public:
  // Without `security` outputs are returned as the tools gave them.
  explicit DirectTools(std::shared_ptr<const ToolExecutor> executor,
                       SecurityProviderHandle security = nullptr);

  // Each of these runs on a copy of the registry's context taken at the call. A tool that
  // reports failure is no error: its text is returned all the same. Errors (the guard's
  // refusal, a path outside the workspace, a tool's own error) are Internal.
  // "read" with {"file_path": path}.
  rt::Task<Result<std::string, CodeError>> read_file(std::string path) const;
  // "glob" with {"pattern": pattern}: the output's non-empty lines (the paths, then the count).
  rt::Task<Result<std::vector<std::string>, CodeError>> glob(std::string pattern) const;
  // "grep" with {"pattern": pattern}.
  rt::Task<Result<std::string, CodeError>> grep(std::string pattern) const;
  // Any tool with the arguments as given; an unknown name is a result ("Unknown tool: {}", 1).
  rt::Task<Result<DirectToolResult, CodeError>> tool(std::string name, json::Value args) const;

  // "bash" with {"command": command} in `context` (the session's own).
  rt::Task<Result<std::string, CodeError>> bash(std::string command, ToolContext context) const;

 private:
  // In `context`, or without one in a copy of the registry's.
  rt::Task<Result<ToolResult, CodeError>> run(std::string name, json::Value args,
                                              std::optional<ToolContext> context) const;

  std::shared_ptr<const ToolExecutor> executor_;
  SecurityProviderHandle security_;
};

}  // namespace ovrin::code
