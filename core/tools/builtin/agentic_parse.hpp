// AgenticParseTool, the built-in tool "agentic_parse": one workspace file parsed through the
// session's document parser registry (or read as text), reported by counts, strategy and a
// structural summary, and, given a query, answered by the session's model from the rendered
// blocks alone. Parsing and reading run on the blocking pool. Holds only the shared client.
#pragma once

#include <string>

#include "core/llm/llm_client.hpp"
#include "core/tools/tool.hpp"

namespace ovrin::code {

inline constexpr std::string_view kDocumentAnalysisPrompt =
    "You are a document analysis assistant. The user will provide document content and ask you "
    "to extract information from it. Answer based solely on the provided content. Be concise.";

class AgenticParseTool final : public Tool {
 public:
  explicit AgenticParseTool(LlmClientHandle llm) : llm_(std::move(llm)) {}

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  const ToolDefinition* fixed_definition() const override { return kept_definition(*this); }
  // Fails without a text "path" or when the path cannot be resolved inside the workspace.
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;

 private:
  LlmClientHandle llm_;
};

}  // namespace ovrin::code
