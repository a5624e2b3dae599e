/*
 * Turns an executed tool call's Result into what the model sees. Success keeps the tool's fields;
 * failure becomes an error line ending in a retry hint, chosen by case-insensitive substring
 * search over a fixed marker list. A small helper recognises the exact file-writing tool names,
 * and another reads a string "path" argument.
 */
#include "core/agent/tool_outcome.hpp"

#include <array>

#include "platform/text/unicode.hpp"

namespace ovrin::code {

namespace {

// Matched as substrings of the lower-cased message, so "os error 11" also matches "os error 110".
constexpr std::array<std::string_view, 13> kTransientMarkers = {
    "timeout",
    "timed out",
    "connection refused",
    "connection reset",
    "broken pipe",
    "temporarily unavailable",
    "resource temporarily unavailable",
    "os error 11",
    "os error 35",
    "rate limit",
    "too many requests",
    "service unavailable",
    "network unreachable",
};

constexpr std::array<std::string_view, 5> kFileWriteTools = {
    "edit_file", "write_file", "create_file", "append_to_file", "replace_in_file"};

}  // namespace

ToolCallOutcome ToolCallOutcome::from_result(Result<ToolResult, GeneralError> result) {
  if (result) {
    ToolCallOutcome out;
    out.output = std::move(result->output);
    out.metadata = std::move(result->metadata);
    out.exit_code = result->exit_code;
    // Any non-zero exit code, negative ones included, marks the outcome as an error.
    out.is_error = result->exit_code != 0;
    out.images = std::move(result->images);
    return out;
  }
  // Only this error's own message is inspected, so a cause nested inside it cannot make the hint
  // transient.
  const std::string& message = result.error().message();
  std::string text = "Tool execution error: " + message;
  // "429 Too Many Requests" lower-cases to contain "too many requests" and gets kTransientSuffix;
  // "file not found" gets kPermanentSuffix.
  text += is_transient_error(message) ? kTransientSuffix : kPermanentSuffix;
  return refused(std::move(text));
}

ToolCallOutcome ToolCallOutcome::refused(std::string text) {
  ToolCallOutcome out;
  out.output = std::move(text);
  out.exit_code = 1;
  out.is_error = true;
  return out;
}

bool is_transient_error(std::string_view message) {
  const std::string lower = text::to_lower(message);
  for (std::string_view marker : kTransientMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool is_file_write_tool(std::string_view name) {
  for (std::string_view tool : kFileWriteTools) {
    // The comparison is exact and case-sensitive: "Write_File" and "mcp__fs__write_file" do not
    // match.
    if (name == tool) return true;
  }
  return false;
}

std::optional<std::string> path_argument(const json::Value& args) {
  // Returns nothing for non-objects, a missing "path", or a "path" that is not a string.
  if (!args.is_object()) return std::nullopt;
  const json::Value* path = args.get("path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return path->as_string();
}

}  // namespace ovrin::code
