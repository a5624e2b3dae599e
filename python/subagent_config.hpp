// SubAgentConfig and AgentSlot: the value classes that declare a sub-agent before it exists.
// Each object owns its record outright; every reader takes a copy. Needs the interpreter lock.
#pragma once

#include <optional>

#include "core/records/orchestration.hpp"
#include "core/teams/team.hpp"
#include "python/kit/object.hpp"

namespace ovrin::py {

// A sub-agent declaration that may also name its place in a team.
struct AgentSlotRecord {
  code::SubAgentConfig config;
  std::optional<code::TeamRole> role;
};

struct SubAgentConfigValue {
  code::SubAgentConfig config;
  static ClassCell& py_class();
};

struct AgentSlotValue {
  AgentSlotRecord slot;
  static ClassCell& py_class();
};

}  // namespace ovrin::py
