// The "write" tool: a whole text as the new content of a file in the workspace, creating missing
// parent directories inside it; never writes through a final symbolic link that leaves the
// workspace. Stateless and shareable; calls on the same file are not coordinated.
#pragma once

#include <string>

#include "core/tools/tool.hpp"

namespace ovrin::code {

class WriteTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;
};

}  // namespace ovrin::code
