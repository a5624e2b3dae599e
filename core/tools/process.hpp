// collect_process_output: what a running child prints on stdout and stderr, gathered line by
// line into one capped text under a time limit, each line optionally streamed to a channel as it
// comes. Invalid UTF-8 is decoded lossily; both pipes are drained to their end, past the cap
// too, so the child never blocks on a full pipe. One operation per child; no lock, no task.
#pragma once

#include <optional>
#include <string>

#include "platform/proc/child.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {

struct ProcessOutput {
  // Lines of both streams in the order they were read, each ended by "\n"; kept while fewer
  // than 102400 bytes were kept, so the text may pass that by one line.
  std::string text;
  // The limit passed first: the child's whole process group was killed and the child reaped.
  bool timed_out = false;

  bool operator==(const ProcessOutput&) const = default;
};

// Takes both pipes out of `child`. A missing pipe gives the text "Internal error: child stdout
// not piped" (or stderr) and leaves the child alone. Without a time-out the caller waits for the
// exit. Abandoning the operation kills the child's group. A limit too far ahead to be
// represented counts as none. Never fails.
rt::Task<ProcessOutput> collect_process_output(
    proc::Child& child, rt::Duration limit,
    std::optional<rt::mpsc::Sender<std::string>> sender = std::nullopt);

}  // namespace ovrin::code
