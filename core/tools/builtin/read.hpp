// The "read" tool: one window of a text file in the workspace as numbered lines. Stateless and
// shareable; calls may run at once. The file is scanned in pieces, so memory follows the window
// shown, not the file's size.
#pragma once

#include <string>

#include "core/tools/tool.hpp"

namespace ovrin::code {

class ReadTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;
};

}  // namespace ovrin::code
