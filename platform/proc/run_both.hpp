// run_both: two tasks side by side on the caller's strand, so they may share the caller's state
// without locks. Waits for both; cancelling the caller cancels both. Internal to ovrin::proc.
#pragma once

#include "platform/runtime/task.hpp"

namespace ovrin::proc::detail {

// Rethrows what either task threw (the first task's exception when both threw).
rt::Task<void> run_both(rt::Task<void> a, rt::Task<void> b);

}  // namespace ovrin::proc::detail
