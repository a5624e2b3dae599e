// What one executed tool call becomes for the model (ToolCallOutcome), whether an execution
// error is worth retrying, and the recognition of a reply's calls that only write distinct
// files. Pure functions over plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/error.hpp"
#include "core/records/message.hpp"
#include "core/tools/tool.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// Each begins with a space; the dashes are U+2014.
inline constexpr std::string_view kTransientSuffix =
    " [transient \u2014 you may retry this tool call]";
inline constexpr std::string_view kPermanentSuffix =
    " [permanent \u2014 do not retry without changing the arguments]";

struct ToolCallOutcome {
  std::string output;
  std::optional<json::Value> metadata;
  int32_t exit_code = 0;
  bool is_error = false;
  std::vector<Attachment> images;

  bool operator==(const ToolCallOutcome&) const = default;

  // A result keeps its fields, is_error = exit code not 0; an error becomes
  // "Tool execution error: {message}{suffix}" with exit code 1.
  static ToolCallOutcome from_result(Result<ToolResult, GeneralError> result);
  // A call refused before it ran: exit code 1, is_error, nothing else.
  static ToolCallOutcome refused(std::string text);
};

// Whether the lower-cased text holds one of the transient markers ("timeout", "connection
// refused", "os error 11", "rate limit", ...).
bool is_transient_error(std::string_view message);

// "edit_file", "write_file", "create_file", "append_to_file", "replace_in_file" (exact).
bool is_file_write_tool(std::string_view name);

// The text member "path" of an object; nothing otherwise.
std::optional<std::string> path_argument(const json::Value& args);

}  // namespace ovrin::code
