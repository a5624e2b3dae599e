// BashTool ("bash"): runs one shell command for the model and reports what it printed and its
// exit code. Locally the command runs as `bash -c <command>` in the workspace, with standard
// input from /dev/null, in a process group of its own; at the time limit, when the call is
// abandoned, and when the call ends, whatever is left of that group is killed, so no process
// the command started outlives its call. A command killed by signal N reports exit code
// 128 + N (137 for SIGKILL), as a shell does. With a sandbox in the context the sandbox runs it.
// Stateless: one shared instance serves concurrent calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/tools/tool.hpp"

namespace ovrin::code {

class BashTool final : public Tool {
 public:
  static constexpr uint64_t kDefaultTimeoutMs = 120000;

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                     const ToolContext& ctx) const override;
  bool sends_output() const override { return true; }
};

// The "timeout" argument in milliseconds: a non-negative JSON integer that fits 64 bits, else
// the default.
uint64_t bash_timeout_ms(const json::Value& args);

}  // namespace ovrin::code
