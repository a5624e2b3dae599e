/*
 * Builds the one-line summaries that go into the side-question context. Each formatter renders its
 * fixed fields with fmt. The external-task and confirmation lines then pass through with_preview,
 * which adds the flattened preview of a JSON payload only when that preview is non-empty.
 * preview_json_value reduces any JSON value to a single line of at most kPreviewBytes before its
 * ellipsis.
 */
#include "core/session/side_question_lines.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/json/writer.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

// Byte cap applied before the "..." suffix is added, so a cut preview can reach 183 bytes in all.
constexpr size_t kPreviewBytes = 180;

// Returns line unchanged when the preview is empty, so a null, empty or all-blank payload leaves
// no trailing blank.
std::string with_preview(std::string line, const json::Value& value) {
  std::string preview = preview_json_value(value);
  if (!preview.empty()) {
    line += ' ';
    line += preview;
  }
  return line;
}

}  // namespace


std::string preview_json_value(const json::Value& value) {
  std::string base;
  // A string is taken bare, without JSON quotes, and null leaves base empty. Only other kinds of
  // value are serialized.
  if (const std::string* s = value.get_string()) {
    base = *s;
  } else if (!value.is_null()) {
    base = json::to_string(value);
  }
  std::string collapsed;
  // Folding runs after serialization, so it also collapses runs inside nested strings: {"x":"a
  // b"} previews as {"x":"a b"}.
  for (std::string_view word : text::split_whitespace(base)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
  }
  if (collapsed.size() <= kPreviewBytes) return collapsed;
  // The cut keeps whole characters. A 2-byte character that straddles byte 180 is dropped
  // entirely, which leaves 179 bytes before the ellipsis.
  std::string cut(text::truncate_to_bytes(collapsed, kPreviewBytes));
  cut += "...";
  return cut;
}

std::optional<std::string> format_open_task_line(const Task& task) {
  // Only pending and in-progress tasks fall through to formatting. Each closed status listed here
  // yields no line.
  switch (task.status) {
    case TaskStatus::Pending:
    case TaskStatus::InProgress:
      break;
    case TaskStatus::Completed:
    case TaskStatus::Failed:
    case TaskStatus::Skipped:
    case TaskStatus::Cancelled:
      return std::nullopt;
  }
  std::string_view status = task_status_name(task.status);
  // A tool that is present but empty gets no parentheses, the same as a missing one.
  if (task.tool && !task.tool->empty()) {
    return fmt::format("- [{}] {} ({})", status, task.content, *task.tool);
  }
  return fmt::format("- [{}] {}", status, task.content);
}

std::string format_external_task_line(const ExternalTask& task, time::SteadyTime now) {
  return with_preview(fmt::format("- {} {} remaining={}ms", task.command_type,
                                  session_lane_name(task.lane), task.remaining_ms(now)),
                      task.payload);
}

std::string format_external_task_line(const ExternalTask& task) {
  // Reads the steady clock once and hands that instant to the overload above.
  return format_external_task_line(task, std::chrono::steady_clock::now());
}

std::string format_pending_confirmation_line(const PendingConfirmation& confirmation) {
  return with_preview(fmt::format("- {} [{}] remaining={}ms", confirmation.tool_name,
                                  confirmation.tool_id, confirmation.remaining_ms),
                      confirmation.args);
}

}  // namespace ovrin::code
