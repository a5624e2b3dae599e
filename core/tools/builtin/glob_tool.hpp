// GlobTool, the built-in tool "glob": lists the files and directories that match a glob pattern
// below a base directory, as paths relative to the workspace, sorted byte-wise. No ignore files
// are consulted. Stateless: one object may run several calls at once on different threads.
#pragma once

#include <string>

#include "core/tools/tool.hpp"

namespace ovrin::code {

class GlobTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Completes at once; every outcome is a ToolOutput, never an error. A pattern whose literal
  // prefix leads outside the workspace (absolute, or climbing with "..") is refused.
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;
};

}  // namespace ovrin::code
