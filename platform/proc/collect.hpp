// collect_output: what a running child writes to stdout and stderr, gathered line by line into
// one text under a time limit, optionally streamed line by line to a channel as it comes. Both
// pipes are drained to their end concurrently, past the cap too, so the child never stalls on a
// full pipe; bytes that are not UTF-8 are decoded lossily (U+FFFD). When the limit passes or the
// token is cancelled, the child's whole process group is killed and the child waited for.
// One operation per child; no lock, no task of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/proc/child.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::proc {

// Bytes of text kept; the line that crosses it is still kept whole.
inline constexpr std::size_t kOutputCap = 102400;
// Longer lines are handled in pieces of this size, so one endless line cannot exhaust memory.
inline constexpr std::size_t kMaxLine = std::size_t{4} << 20;

struct CollectOptions {
  // Counted from the start of the call. Longer than about thirty years counts as no limit.
  rt::Duration limit = rt::Duration::max();
  // A line is kept while fewer than `cap` bytes are kept (each line counts its bytes plus one
  // for its line feed); later lines are read and dropped, with no marker.
  std::size_t cap = kOutputCap;
  // Receives every line followed by "\n", kept or not. A full channel pauses reading (and so,
  // once its pipe fills, the child) until the receiver takes a line or the limit passes; a
  // closed one is no longer fed.
  std::optional<rt::mpsc::Sender<std::string>> lines;
  std::optional<rt::CancellationToken> cancel;
  std::size_t max_line = kMaxLine;
};

enum class CollectEnd {
  finished,   // both streams reached their end; the caller waits for the exit
  timed_out,  // the limit passed first; the group was killed and the child has exited
  cancelled,  // the token was cancelled first; likewise
};

struct Collected {
  // Lines of both streams in the order they were read, each ended by "\n"; a carriage return
  // before a line feed is dropped.
  std::string text;
  CollectEnd end = CollectEnd::finished;

  bool timed_out() const noexcept { return end == CollectEnd::timed_out; }
};

enum class CollectError { stdout_not_piped, stderr_not_piped };
std::string_view to_string(CollectError e);

// Takes stdout, then stderr, out of `child`; a stream that is not there is an error and leaves
// the other untouched. Even a zero limit first takes all output that is already there: a child
// that has written everything and closed both streams counts as finished. Abandoning the call
// (cancelling the task that awaits it) kills the child's group.
rt::Task<Result<Collected, CollectError>> collect_output(Child& child, CollectOptions options);

}  // namespace ovrin::proc
