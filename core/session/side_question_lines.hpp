// The one-line summaries that feed the side-question context: open plan tasks, external tasks
// parked for an outside handler and tool calls waiting for confirmation, and the one-line
// preview of a JSON value. Pure functions (the overloads without an instant read the steady
// clock).
#pragma once

#include <optional>
#include <string>

#include "core/records/pending_work.hpp"
#include "core/records/planning.hpp"
#include "platform/json/value.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

// Null: ""; a string: its text; anything else: compact JSON. Then runs of Unicode white space
// become one blank (none at the ends), and a text over 180 bytes is cut on a character boundary
// at or below 180 bytes and followed by "...".
std::string preview_json_value(const json::Value& value);

// "- [{status}] {content} ({tool})", without " ({tool})" when the tool is absent or empty;
// nothing for a task that is neither pending nor in progress.
std::optional<std::string> format_open_task_line(const Task& task);

// "- {command_type} {lane} remaining={}ms {preview of payload}", the preview and its blank left
// out when empty.
std::string format_external_task_line(const ExternalTask& task, time::SteadyTime now);
std::string format_external_task_line(const ExternalTask& task);

// "- {tool_name} [{tool_id}] remaining={}ms {preview of args}", the preview and its blank left
// out when empty.
std::string format_pending_confirmation_line(const PendingConfirmation& confirmation);

}  // namespace ovrin::code
