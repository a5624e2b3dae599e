// SubAgentHandle, SubAgentEventStream, SubAgentInfo and SubAgentActivity: the Python faces of
// one spawned sub-agent, of one reader of its events, and the read-only records of its state and
// activity. A handle and a stream each own their core object behind an async mutex of their own
// (first come, first served) through a shared handle, so they outlive the orchestrator and calls
// in progress keep them alive. Python objects need the interpreter lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/orchestrator/subagent_handle.hpp"
#include "python/kit/locked.hpp"
#include "python/kit/object.hpp"

namespace ovrin::py {

using SubAgentCore = Locked<code::SubAgentHandle>;

struct SubAgentHandleValue {
  std::shared_ptr<SubAgentCore> core;
  static ClassCell& py_class();
};

using SubAgentStreamCore = Locked<code::SubAgentEventStream>;

struct SubAgentEventStreamValue {
  std::shared_ptr<SubAgentStreamCore> core;
  static ClassCell& py_class();
};

struct SubAgentActivityValue {
  std::string activity_type;
  std::optional<std::string> data;  // compact JSON, keys in ascending order

  static SubAgentActivityValue from_core(const code::SubAgentActivity& activity);
  static ClassCell& py_class();
};

struct SubAgentInfoValue {
  std::string id;
  std::string agent_type;
  std::string description;
  std::string state;
  std::optional<std::string> parent_id;
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
  std::optional<SubAgentActivityValue> current_activity;

  static SubAgentInfoValue from_core(const code::SubAgentInfo& info);
  static ClassCell& py_class();
};

// A new SubAgentHandle owning `handle`.
PyObject* make_subagent_handle(code::SubAgentHandle handle);
// "Pause failed: " and the like before the error's text, as RuntimeError.
std::nullptr_t raise_prefixed(const char* prefix, const code::CodeError& error);

}  // namespace ovrin::py
