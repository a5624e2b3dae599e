// One model tool call packaged for the session's lane queue: a self-contained copy of the call
// that applies the active skills' tool restriction and then the executor's steps, answering
// with {"output", "exit_code", "metadata"}. The queue owns a command until it has run; the
// command touches shared state only through the executor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/tools/executor.hpp"
#include "core/tools/session_command.hpp"
#include "core/tools/tool.hpp"
#include "platform/log/span.hpp"

namespace ovrin::code {

// Whether the session's active instruction skills let a tool through: true when none of them
// has an allowed-tools list, else whether one of them allows the tool.
using SkillToolFilter = std::function<bool(std::string_view tool_name)>;
// Receives the whole result of a call that ran, images included (the JSON form drops them).
using ToolResultSink = std::function<void(ToolResult)>;

// The refusal of a tool that no active skill allows.
std::string skill_restriction_error(std::string_view tool_name);

class ToolCommand final : public SessionCommand {
 public:
  // An empty filter means no skill restriction; an empty sink, nobody wants the whole result.
  ToolCommand(ToolContext context, std::string tool_name, json::Value arguments,
              std::shared_ptr<const ToolExecutor> executor, SkillToolFilter skill_filter = {},
              ToolResultSink on_result = {}, log::Span span = log::current_span());

  rt::Task<Result<json::Value, GeneralError>> execute() override;
  std::string command_type() const override { return tool_name_; }
  json::Value payload() const override { return arguments_; }
  // A tool call that timed out or was refused may have had effects: it is never run again.
  bool retryable() const override { return false; }

  // The lane this command belongs on.
  SessionLane lane() const { return session_lane_for_tool(tool_name_); }

 private:
  ToolContext context_;
  std::string tool_name_;
  json::Value arguments_;
  std::shared_ptr<const ToolExecutor> executor_;
  SkillToolFilter skill_filter_;
  ToolResultSink on_result_;
  log::Span span_;
};

}  // namespace ovrin::code
