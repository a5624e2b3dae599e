// The reaper: a forked process of our own that starts one program as its child and keeps every
// descendant of it. It is a child subreaper, so whatever the program starts -- in the background,
// in a new session (setsid), through a double fork, under nohup -- stays below it. When the
// program ends, or a kill is asked for over the control socket, or this process dies (the socket
// then reads as closed, whatever thread started the reaper), it kills and reaps every descendant
// and exits with the program's status: its exit code, or death by the program's signal.
// Internal to spawn.cpp.
#pragma once

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"
#include "platform/proc/unique_fd.hpp"

namespace ovrin::proc::detail {

struct ReapedLaunch {
  const char* path;     // resolved program path
  char* const* argv;    // null-terminated
  char* const* envp;    // null-terminated
  const char* cwd;      // null: this process's working directory
  int stdio[3];         // the child's streams, each >= 3; -1 inherits this process's own
};

struct Reaper {
  int pid;
  UniqueFd control;  // a byte sent here, or closing it, makes the reaper end everything
};

// Forks the reaper and has it start the program. Returns once the program has been executed,
// with the reaper's pid; fails with the exec's (or fork's) error. Safe to call from any thread.
Result<Reaper, IoError> start_reaper(const ReapedLaunch& launch);

// Asks the reaper behind `control` to kill everything it holds. Thread-safe, never raises
// SIGPIPE.
void request_kill(const UniqueFd& control) noexcept;

}  // namespace ovrin::proc::detail
