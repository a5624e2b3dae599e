// The "edit" tool: replaces an exact piece of a workspace file's text, once or everywhere, and
// writes the file back in place. Stateless and shareable; calls on the same file are not
// coordinated.
#pragma once

#include <string>

#include "core/tools/tool.hpp"

namespace ovrin::code {

class EditTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;
};

}  // namespace ovrin::code
