// The gates a model's tool call passes before it runs (skill restriction, pre-tool hooks, the
// permission decision), as one asynchronous check supplied by the agent loop, so that calls the
// loop does not see itself (the invocations of a batch) are held to the same rules.
// Implementations are shared and must allow concurrent checks from several tasks.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/tools/tool.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// What a gate says about one call: go on, or the result the model sees in place of running it.
struct GateVerdict {
  std::optional<ToolResult> refusal;

  static GateVerdict proceed() { return {}; }
  static GateVerdict refuse(ToolResult result) { return {std::move(result)}; }
  bool allows() const { return !refusal.has_value(); }
};

class ToolCallGate {
 public:
  virtual ~ToolCallGate() = default;
  // `args` and `ctx` are borrowed: the caller keeps both alive until the task completes.
  virtual rt::Task<GateVerdict> check(const std::string& tool_name, const json::Value& args,
                                      const ToolContext& ctx) const = 0;
};

}  // namespace ovrin::code
