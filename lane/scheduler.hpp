// The lane scheduler: one loop per manager, a cycle every 10 ms that checks lane pressure,
// orders the lanes by effective priority and starts at most one pending command, each attempt
// then running as a task of its own with the lane's time limit and retries. With nothing queued,
// running or delayed, and no pressure event due, the loop parks until the next submit. It holds
// the queue weakly and ends at the first cycle after the manager is gone, or when the gone
// manager closes its wake.
#pragma once

#include <cstddef>
#include <memory>

#include "lane/manager.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::lane::scheduler {

inline constexpr std::chrono::milliseconds kCyclePause{10};

// One cycle over the queue (the loop's body); true when it started a command.
rt::Task<bool> cycle(std::shared_ptr<LaneQueue> queue);

// Spawns the detached loop.
void spawn_run(const std::shared_ptr<LaneQueue>& queue);

// Scheduler loops running in the process now.
std::size_t running_loops();

}  // namespace ovrin::lane::scheduler
