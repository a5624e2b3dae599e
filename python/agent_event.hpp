// The Python AgentEvent: the flat projection of one core AgentEvent (its type string and the few
// fields Python reads), and the EventType class of string constants. Records are immutable once
// made. Needs the interpreter lock for the Python side; the projection itself is plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/agent_event.hpp"
#include "python/kit/object.hpp"

namespace ovrin::py {

struct AgentEventValue {
  StaticName event_type;
  std::optional<std::string> text;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_id;
  std::optional<std::string> tool_output;
  std::optional<int32_t> exit_code;
  std::optional<uint64_t> turn;
  std::optional<std::string> prompt;
  std::optional<std::string> error;
  std::optional<uint64_t> total_tokens;
  std::optional<std::string> question;
  std::optional<std::string> answer;

  // True when the core event ends a run (agent_end or error).
  bool last = false;

  bool operator==(const AgentEventValue&) const = default;

  // Moves the fields Python reads out of `event`.
  static AgentEventValue from_core(code::AgentEvent event);
  static ClassCell& py_class();
};

// The constants class EventType (no instances).
ClassCell& event_type_class();

}  // namespace ovrin::py
