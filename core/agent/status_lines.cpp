#include "core/agent/status_lines.hpp"

#include <fmt/format.h>

#include "platform/time/clock.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

std::vector<std::string> running_tool_lines(const ActiveToolMap& active, uint64_t now_ms) {
  std::vector<std::string> out;
  out.reserve(active.size());
  for (const auto& [id, call] : active) {
    uint64_t running = now_ms > call.started_at_ms ? now_ms - call.started_at_ms : 0;
    out.push_back(fmt::format("- {} [{}] running_for={}ms", call.name, id, running));
  }
  return out;
}

std::vector<std::string> running_tool_lines(const ActiveToolMap& active,
                                            const time::Clock& clock) {
  int64_t now = time::unix_millis(clock.now_utc());
  return running_tool_lines(active, now > 0 ? static_cast<uint64_t>(now) : 0);
}

std::vector<std::string> running_tool_lines(const ActiveToolMap& active) {
  return running_tool_lines(active, time::SystemClock{});
}

std::string_view task_handler_mode_name(TaskHandlerMode mode) {
  switch (mode) {
    case TaskHandlerMode::Internal:
      return "Internal";
    case TaskHandlerMode::External:
      return "External";
    case TaskHandlerMode::Hybrid:
      return "Hybrid";
  }
  return "Internal";
}

std::optional<std::string> lane_status_line(SessionLane lane, uint64_t active, uint64_t pending,
                                            TaskHandlerMode handler_mode) {
  if (active == 0 && pending == 0) return std::nullopt;
  return fmt::format("- {}: active={}, pending={}, handler={}", session_lane_name(lane), active,
                     pending, task_handler_mode_name(handler_mode));
}

std::vector<std::string> numbered_step_lines(std::span<const Task> tasks) {
  std::vector<std::string> out;
  out.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    out.push_back(fmt::format("{}. {}", i + 1, tasks[i].content));
  }
  return out;
}

}  // namespace ovrin::code
