/*
 * Runs one queued tool call. The skill filter is checked first, so a refused call never reaches
 * the executor. Otherwise the executor's result becomes the queue JSON, and the whole result,
 * images included, goes to the sink.
 */
#include "core/tools/tool_command.hpp"

#include <fmt/format.h>

namespace ovrin::code {

std::string skill_restriction_error(std::string_view tool_name) {
  return fmt::format(
      "Tool '{}' is not allowed by any active skill. Active skills restrict tools to their "
      "allowed-tools lists.",
      tool_name);
}

ToolCommand::ToolCommand(ToolContext context, std::string tool_name, json::Value arguments,
                         std::shared_ptr<const ToolExecutor> executor, SkillToolFilter skill_filter,
                         ToolResultSink on_result, log::Span span)
    : context_(std::move(context)),
      tool_name_(std::move(tool_name)),
      arguments_(std::move(arguments)),
      executor_(std::move(executor)),
      skill_filter_(std::move(skill_filter)),
      on_result_(std::move(on_result)),
      span_(std::move(span)) {}

// Executor errors pass through unchanged as command errors. A tool's own failure comes back as a
// result with exit code 1 and is returned as a value.
rt::Task<Result<json::Value, GeneralError>> ToolCommand::execute() {
  if (skill_filter_ && !skill_filter_(tool_name_)) {
    co_return unexpected(GeneralError(skill_restriction_error(tool_name_)));
  }
  Result<ToolResult, GeneralError> result =
      co_await executor_->execute_with_context(tool_name_, arguments_, context_, span_);
  if (!result) co_return unexpected(std::move(result).error());
  // The JSON is taken before the result is moved into the sink; reversing these two steps would
  // serialise a moved-from result.
  json::Value value = result->queue_value();
  if (on_result_) on_result_(std::move(*result));
  co_return value;
}

}  // namespace ovrin::code
