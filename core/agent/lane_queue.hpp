// The session's lane command queue as the agent loop uses it: submitting a tool call as a
// command on a lane, and the queue's own events, which a run forwards to its event channel.
// The lane-queue part of the core implements it. Shared; submit and subscribe are thread-safe.
#pragma once

#include <memory>

#include "core/records/agent_event.hpp"
#include "core/records/error.hpp"
#include "core/records/settings.hpp"
#include "core/tools/session_command.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

using CommandOutcome = Result<json::Value, GeneralError>;

class SessionLaneQueue {
 public:
  virtual ~SessionLaneQueue() = default;
  // An error means the queue did not accept the command (it was never run). Once accepted,
  // the receiver carries the outcome; it closes without one when the command is dropped
  // unfinished.
  virtual rt::Task<Result<rt::oneshot::Receiver<CommandOutcome>, GeneralError>> submit(
      SessionLane lane, std::unique_ptr<SessionCommand> command) = 0;
  // A new subscription to the queue's events (those sent after the call).
  virtual rt::broadcast::Receiver<AgentEvent> subscribe_events() = 0;
};

using SessionLaneQueueHandle = std::shared_ptr<SessionLaneQueue>;

}  // namespace ovrin::code
