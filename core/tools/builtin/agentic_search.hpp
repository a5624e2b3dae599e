// AgenticSearchTool, the built-in tool "agentic_search": a natural-language search of the
// workspace in fast, deep or file-name mode, run as one task on the blocking pool, and the
// renderings of its results for the model. Stateless; calls may run at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/tools/builtin/agentic_search_engine.hpp"
#include "core/tools/tool.hpp"

namespace ovrin::code {

enum class SearchMode : uint8_t { Fast = 0, Deep = 1, FilenameOnly = 2 };

// Lower-cased: "deep", "filename_only" or "filename"; anything else is fast.
SearchMode parse_search_mode(std::string_view text);

std::string format_fast_results(std::string_view query,
                                const std::vector<FileSearchResult>& results);
std::string format_deep_results(std::string_view query,
                                const std::vector<DeepSearchResult>& results);

class AgenticSearchTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  const ToolDefinition* fixed_definition() const override { return kept_definition(*this); }
  // Fails only without a text "query", or when the search task itself fails.
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;
};

}  // namespace ovrin::code
