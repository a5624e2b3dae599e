// GitWorktreeTool ("git_worktree"): creates, lists and removes the git worktrees of the
// repository holding the workspace, and reports the workspace's own worktree state, by running
// the external git program; run_git is its runner. Values from the model reach git only as
// positional arguments after "--" (or as the value of -b), and branch or base names starting
// with "-" are refused, so none can become an option of git or of a command git runs itself.
// Stateless; calls may run concurrently, any coordination is git's own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tool.hpp"

namespace ovrin::code {

// Runs `git args...` in `dir` (never through a shell), reading both pipes whole while waiting.
// Exit 0: stdout followed directly by stderr, untrimmed, success true. Otherwise the trimmed
// stderr, or the trimmed stdout when stderr is empty, success false. Output is decoded lossily.
// The only error is "Failed to execute git: {}" (git could not be started, read or awaited).
// Standard input is /dev/null, so git never waits for a prompt; abandoning the operation kills
// git's process group.
rt::Task<Result<ToolOutput, GeneralError>> run_git(std::filesystem::path dir,
                                                   std::vector<std::string> args);

class GitWorktreeTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                     const ToolContext& ctx) const override;
};

// Where create puts a worktree without a "path": beside the workspace, named
// "<workspace name>-<branch>" ("repo" when the workspace has no last component).
std::filesystem::path default_worktree_path(const std::filesystem::path& workspace,
                                            std::string_view branch);

// The list answer for the porcelain text of `git worktree list --porcelain`.
ToolOutput worktree_list_output(std::string_view porcelain);

}  // namespace ovrin::code
