// The "ls" tool: one directory as a small table of kind, size and name, directories first.
// Stateless and shareable; calls may run at once.
#pragma once

#include <string>

#include "core/tools/tool.hpp"

namespace ovrin::code {

class LsTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;
};

}  // namespace ovrin::code
