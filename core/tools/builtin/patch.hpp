// The "patch" tool: applies a unified diff to one workspace file, each hunk as one ordered block,
// keeping the file's line endings. Stateless and shareable; calls on the same file are not
// coordinated.
#pragma once

#include <string>

#include "core/tools/tool.hpp"

namespace ovrin::code {

class PatchTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;
};

}  // namespace ovrin::code
