// The "web_fetch" tool: one GET of a URL, the page as Markdown (default), wrapped text or its
// own text, within 5 MB and at most 120 seconds. Stateless; calls may run at once.
#pragma once

#include <cstddef>
#include <string>

#include "core/tools/tool.hpp"

namespace ovrin::code {

inline constexpr std::size_t kWebFetchMaxBytes = 5242880;

class WebFetchTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;
};

}  // namespace ovrin::code
