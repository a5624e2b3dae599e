// The session's lane command queue: commands submitted on one of the session's four lanes run
// through the lane library under the lane's handler mode (run here, parked for an outside
// handler, or run here while announced), with the outside-handler protocol, statistics,
// metrics and dead letters. The agent loop submits tool calls through it and forwards its
// events. Shared; every operation is thread-safe. The defaults answer as a session without a
// queue does, so a stand-in only overrides what it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records/agent_event.hpp"
#include "core/records/error.hpp"
#include "core/records/pending_work.hpp"
#include "core/records/settings.hpp"
#include "core/tools/session_command.hpp"
#include "lane/dead_letter.hpp"
#include "lane/metrics.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

using CommandOutcome = Result<json::Value, GeneralError>;
// Yields once: the command's value or its error; closed when the command went unfinished.
using CommandReceiver = rt::oneshot::Receiver<CommandOutcome>;

// A receiver that yields `outcome` at once.
CommandReceiver ready_command_receiver(CommandOutcome outcome);
// The receiver of an accepted submission, or one that yields the refusal.
CommandReceiver receiver_of(Result<CommandReceiver, GeneralError> submitted);

using lane::DeadLetter;
using lane::HistogramStats;
using lane::MetricsSnapshot;

// The outside handler's answer for one external task.
struct ExternalTaskResult {
  bool success = true;
  json::Value result;
  std::optional<std::string> error;  // "External task failed" when absent and !success

  bool operator==(const ExternalTaskResult&) const = default;
};

struct LaneStatus {
  SessionLane lane = SessionLane::Control;
  uint64_t pending = 0;
  uint64_t active = 0;
  uint64_t max_concurrency = 0;
  TaskHandlerMode handler_mode = TaskHandlerMode::Internal;

  bool operator==(const LaneStatus&) const = default;
};

struct SessionQueueStats {
  uint64_t total_pending = 0;
  uint64_t total_active = 0;
  uint64_t external_pending = 0;
  std::map<std::string, LaneStatus> lanes;  // by lane name ("Control", ...)

  bool operator==(const SessionQueueStats&) const = default;
};

// The handler of a lane that has none configured.
inline constexpr uint64_t kDefaultHandlerTimeoutMs = 60000;

class SessionLaneQueue {
 public:
  virtual ~SessionLaneQueue() = default;
  // An error means the queue did not accept the command (it was never run). Once accepted,
  // the receiver carries the outcome; it closes without one when the command is dropped
  // unfinished.
  virtual rt::Task<Result<CommandReceiver, GeneralError>> submit(
      SessionLane lane, std::unique_ptr<SessionCommand> command) = 0;
  // The commands one after another in list order, all under the lane's handler as it was read
  // once for the batch; one receiver per command, in that order, a refusal arriving through
  // its command's receiver. An empty list touches nothing.
  virtual rt::Task<std::vector<CommandReceiver>> submit_batch(
      SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands);
  // A new subscription to the session's events that the queue reports on (those sent after
  // the call).
  virtual rt::broadcast::Receiver<AgentEvent> subscribe_events() = 0;

  // Starts running the submitted commands; once.
  virtual void start() {}
  virtual rt::Task<LaneHandlerConfig> lane_handler(SessionLane lane);
  // Applies to commands submitted afterwards.
  virtual rt::Task<void> set_lane_handler(SessionLane lane, LaneHandlerConfig config);
  virtual rt::Task<std::vector<ExternalTask>> pending_external_tasks();
  // False for an id that is not parked (unknown, expired, finished or announced only).
  virtual rt::Task<bool> complete_external_task(std::string task_id, ExternalTaskResult result);
  virtual rt::Task<SessionQueueStats> stats();
  virtual rt::Task<std::optional<MetricsSnapshot>> metrics();
  virtual rt::Task<std::vector<DeadLetter>> dead_letters();

 protected:
  using SubmitOne = std::function<rt::Task<Result<CommandReceiver, GeneralError>>(
      std::unique_ptr<SessionCommand>)>;
  // The batch loop: each command through `submit_one`, one after another in list order, one
  // receiver per command with a refusal turned into its receiver.
  static rt::Task<std::vector<CommandReceiver>> submit_each(
      std::vector<std::unique_ptr<SessionCommand>> commands, SubmitOne submit_one);
};

using SessionLaneQueueHandle = std::shared_ptr<SessionLaneQueue>;

// The lane queue of one session over the lane library: lanes "control", "query", "skill" and
// "prompt" with the configured limits; task ids "{session_id}-{n}"; external-task events on
// `events`. Fails on a lane limit of 0 ("Configuration error: ...") and on a storage directory
// that cannot be made. Not started.
rt::Task<Result<SessionLaneQueueHandle, GeneralError>> create_session_lane_queue(
    SessionQueueConfig config, std::string session_id, rt::broadcast::Sender<AgentEvent> events);

// The lane manager's id of a session lane.
std::string_view lane_id_of(SessionLane lane);

}  // namespace ovrin::code
