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

// Waits on each receiver in turn and gives the values in order. The first error stops it with
// "command failed: {}", a closed channel with "receiver dropped: {}"; the receivers not read by
// then are dropped (their commands run on, their outcomes are lost). No time limit of its own.
rt::Task<Result<std::vector<json::Value>, std::string>> collect_command_results(
    std::vector<CommandReceiver> receivers);

}  // namespace ovrin::code
