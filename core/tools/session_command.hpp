// The command interface of the session's lane queue (the lanes themselves, SessionLane and
// session_lane_for_tool, are records). The queue comes with the lane work; this is as much of it
// as the queued tool command needs.
// A command is owned by the queue from submission until it has run; `execute` may run on any
// runtime thread.
#pragma once

#include <string>
#include <string_view>

#include "core/records/error.hpp"
#include "core/records/settings.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

class SessionCommand {
 public:
  virtual ~SessionCommand() = default;
  // The command stays alive until the task completes.
  virtual rt::Task<Result<json::Value, GeneralError>> execute() = 0;
  virtual std::string command_type() const = 0;
  // What a lane handled outside the process receives in place of running the command.
  virtual json::Value payload() const { return json::Value::object(); }
  // False for work that must not be repeated after a failed or timed-out attempt.
  virtual bool retryable() const { return true; }
};

}  // namespace ovrin::code
