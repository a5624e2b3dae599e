// What the session's queue operations take and give: the completion of an external task, the
// queue's statistics, metrics and dead letters, the receiver of one submitted command's
// outcome, and the blocking collection of a batch's outcomes in submission order. Plain values;
// thread-safe as values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/lane_queue.hpp"
#include "core/records/settings.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

// Text of the submissions' error on a session that has no lane queue.
inline constexpr std::string_view kNoQueueConfigured = "No queue configured on this session";

// Yields once: the command's value or its error; closed when the command went unfinished.
using CommandReceiver = rt::oneshot::Receiver<CommandOutcome>;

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

struct HistogramSnapshot {
  double p50 = 0, p90 = 0, p95 = 0, p99 = 0;
  uint64_t count = 0;
  double sum = 0, min = 0, max = 0, mean = 0;

  bool operator==(const HistogramSnapshot&) const = default;
};

struct MetricsSnapshot {
  std::map<std::string, uint64_t> counters;
  std::map<std::string, double> gauges;
  std::map<std::string, HistogramSnapshot> histograms;

  bool operator==(const MetricsSnapshot&) const = default;
};

struct DeadLetter {
  std::string command_id;
  std::string command_type;
  std::string lane_id;  // "control", "query", "skill" or "prompt"
  std::string error;
  uint32_t attempts = 0;
  time::UtcTime failed_at{};

  bool operator==(const DeadLetter&) const = default;
};

// A receiver that yields `outcome` at once.
CommandReceiver ready_command_receiver(CommandOutcome outcome);

// Waits on each receiver in turn and gives the values in order. The first error stops it with
// "command failed: {}", a closed channel with "receiver dropped: {}"; the receivers not read by
// then are dropped (their commands run on, their outcomes are lost). No time limit of its own.
rt::Task<Result<std::vector<json::Value>, std::string>> collect_command_results(
    std::vector<CommandReceiver> receivers);

}  // namespace ovrin::code
