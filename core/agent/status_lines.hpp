// One-line texts built from records for prompts and side questions: running tool calls, busy
// lanes, recalled memories and numbered plan steps. Pure functions of their inputs
// (running_tool_lines reads the clock); safe from any thread.
#pragma once

#include "core/agent/agent_memory.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/planning.hpp"
#include "core/records/settings.hpp"

namespace ovrin::time {
class Clock;
}

namespace ovrin::code {

// A tool call in progress, keyed by its call id in the session's map of active tools.
struct ActiveToolCall {
  std::string name;
  uint64_t started_at_ms = 0;  // wall clock, milliseconds since the Unix epoch

  bool operator==(const ActiveToolCall&) const = default;
};
using ActiveToolMap = std::map<std::string, ActiveToolCall>;

// "- {name} [{id}] running_for={ms}ms" per call in map order; the running time saturates at 0
// for a start in the future, and a clock before the epoch reads as 0.
std::vector<std::string> running_tool_lines(const ActiveToolMap& active, uint64_t now_ms);
std::vector<std::string> running_tool_lines(const ActiveToolMap& active,
                                            const time::Clock& clock);
std::vector<std::string> running_tool_lines(const ActiveToolMap& active);

std::string_view task_handler_mode_name(TaskHandlerMode mode);

// "- {lane}: active={}, pending={}, handler={}"; nothing for an idle lane.
std::optional<std::string> lane_status_line(SessionLane lane, uint64_t active, uint64_t pending,
                                            TaskHandlerMode handler_mode);

// One line per lane with work, in map order. `Map` maps lane keys to lane statuses with the
// fields `lane`, `active`, `pending` and `handler_mode`.
template <class Map>
std::vector<std::string> lane_status_lines(const Map& lanes) {
  std::vector<std::string> out;
  for (const auto& [key, status] : lanes) {
    if (auto line = lane_status_line(status.lane, status.active, status.pending,
                                     status.handler_mode)) {
      out.push_back(std::move(*line));
    }
  }
  return out;
}

// "- {content}" per recalled memory, in recall order, each content cut as the loop cuts what
// it remembers. Items carry a text field `content`.
template <class Range>
std::vector<std::string> memory_lines(const Range& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back("- " + cut_memory_text(item.content));
  return out;
}

// "{n}. {content}" per task, numbered from 1.
std::vector<std::string> numbered_step_lines(std::span<const Task> tasks);

}  // namespace ovrin::code
