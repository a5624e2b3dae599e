// The session's lane-queue operations. Each reads the queue handle once; a session without a
// queue has a fixed answer for each, and only the submissions fail.
#include "core/session/session_queue.hpp"

#include <string>
#include <utility>

#include "core/session/session.hpp"

namespace ovrin::code {

namespace {

GeneralError no_queue() { return GeneralError(std::string(kNoQueueConfigured)); }

}  // namespace

rt::Task<Result<std::vector<json::Value>, std::string>> collect_command_results(
    std::vector<CommandReceiver> receivers) {
  std::vector<json::Value> values;
  // Reserved for the full batch; a failure part way returns early and the values gathered so far
  // are discarded.
  values.reserve(receivers.size());
  for (CommandReceiver& rx : receivers) {
    // Receivers are awaited one at a time in submission order, so a slow early command holds back
    // the reading of later outcomes even when those are already done.
    Result<CommandOutcome, rt::RecvError> got = co_await rx.recv();
    if (!got) co_return unexpected("receiver dropped: " + std::string(rt::to_string(got.error())));
    // A received outcome can itself be a failure; its long form goes into the message.
    if (!*got) co_return unexpected("command failed: " + got->error().long_form());
    // The first dereference opens the receive result, the second the command's successful value.
    values.push_back(std::move(**got));
  }
  co_return values;
}

rt::Task<void> Session::set_lane_handler(SessionLane lane, LaneHandlerConfig config) const {
  const SessionLaneQueueHandle queue = lane_queue_;
  // Without a queue the call does nothing and reports nothing, and nothing of the handler is kept.
  if (queue) co_await queue->set_lane_handler(lane, config);
}

rt::Task<Result<CommandReceiver, GeneralError>> Session::submit(
    SessionLane lane, std::unique_ptr<SessionCommand> command) const {
  const SessionLaneQueueHandle queue = lane_queue_;
  // Only the absence of a queue fails here; failures from the queue's own submit go through
  // receiver_of.
  if (!queue) co_return unexpected(no_queue());
  // A refusal reaches the submitter through the command's receiver, like any other failure.
  Result<CommandReceiver, GeneralError> submitted =
      co_await queue->submit(lane, std::move(command));
  co_return receiver_of(std::move(submitted));
}

rt::Task<Result<std::vector<CommandReceiver>, GeneralError>> Session::submit_batch(
    SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) const {
  const SessionLaneQueueHandle queue = lane_queue_;
  // Checked first, so an empty batch fails too.
  if (!queue) co_return unexpected(no_queue());
  // The queue's result, success or failure, is passed through unchanged.
  co_return co_await queue->submit_batch(lane, std::move(commands));
}

rt::Task<bool> Session::complete_external_task(std::string task_id,
                                               ExternalTaskResult result) const {
  const SessionLaneQueueHandle queue = lane_queue_;
  if (!queue) co_return false;
  co_return co_await queue->complete_external_task(std::move(task_id), std::move(result));
}

rt::Task<std::vector<ExternalTask>> Session::pending_external_tasks() const {
  const SessionLaneQueueHandle queue = lane_queue_;
  if (!queue) co_return std::vector<ExternalTask>{};
  co_return co_await queue->pending_external_tasks();
}

rt::Task<SessionQueueStats> Session::queue_stats() const {
  const SessionLaneQueueHandle queue = lane_queue_;
  if (!queue) co_return SessionQueueStats{};
  co_return co_await queue->stats();
}

rt::Task<std::optional<MetricsSnapshot>> Session::queue_metrics() const {
  const SessionLaneQueueHandle queue = lane_queue_;
  // Here nullopt means no queue; whatever the queue's own metrics() returns is passed through as
  // is.
  if (!queue) co_return std::nullopt;
  co_return co_await queue->metrics();
}

rt::Task<std::vector<DeadLetter>> Session::dead_letters() const {
  const SessionLaneQueueHandle queue = lane_queue_;
  if (!queue) co_return std::vector<DeadLetter>{};
  co_return co_await queue->dead_letters();
}

}  // namespace ovrin::code
