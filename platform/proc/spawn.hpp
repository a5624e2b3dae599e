// Starting real child processes. Each child leads a new process group, gets the signal
// dispositions and mask of a fresh program, and inherits no descriptor but its three standard
// streams. Its exit is awaited through a pidfd on the runtime's reactor (a blocking-pool wait
// where the kernel has no pidfd). Safe to call from any thread.
#pragma once

#include <memory>

#include "platform/proc/child.hpp"

namespace ovrin::proc {

// Starts `command` (see Spawner::spawn).
Result<std::unique_ptr<Child>, IoError> spawn(const Command& command);

// The Spawner that starts real processes with spawn(). Stateless; one shared instance.
std::shared_ptr<Spawner> os_spawner();

}  // namespace ovrin::proc
