#include "core/tools/builtin/builtin_set.hpp"

#include <memory>

#include "core/tools/builtin/agentic_parse.hpp"
#include "core/tools/builtin/agentic_search.hpp"
#include "core/tools/builtin/bash.hpp"
#include "core/tools/builtin/edit.hpp"
#include "core/tools/builtin/git_worktree.hpp"
#include "core/tools/builtin/glob_tool.hpp"
#include "core/tools/builtin/grep.hpp"
#include "core/tools/builtin/ls.hpp"
#include "core/tools/builtin/patch.hpp"
#include "core/tools/builtin/read.hpp"
#include "core/tools/builtin/web_fetch.hpp"
#include "core/tools/builtin/web_search.hpp"
#include "core/tools/builtin/write.hpp"

namespace ovrin::code {

void register_builtins(ToolRegistry& registry) {
  registry.register_builtin(std::make_shared<ReadTool>());
  registry.register_builtin(std::make_shared<WriteTool>());
  registry.register_builtin(std::make_shared<EditTool>());
  registry.register_builtin(std::make_shared<PatchTool>());
  registry.register_builtin(std::make_shared<BashTool>());
  registry.register_builtin(std::make_shared<GrepTool>());
  registry.register_builtin(std::make_shared<GlobTool>());
  registry.register_builtin(std::make_shared<LsTool>());
  registry.register_builtin(std::make_shared<WebFetchTool>());
  registry.register_builtin(std::make_shared<WebSearchTool>());
  registry.register_builtin(std::make_shared<GitWorktreeTool>());
}

Result<void, GeneralError> register_agentic_tools(ToolRegistry& registry, LlmClientHandle llm,
                                                  bool search_enabled, bool parse_enabled) {
  if (parse_enabled && !llm) {
    return unexpected(
        GeneralError("agentic_parse requires an LLM client when registered as a built-in tool"));
  }
  if (search_enabled) registry.register_builtin(std::make_shared<AgenticSearchTool>());
  if (parse_enabled) registry.register_builtin(std::make_shared<AgenticParseTool>(std::move(llm)));
  return {};
}

}  // namespace ovrin::code
