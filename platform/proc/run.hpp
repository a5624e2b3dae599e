// Whole-run helpers over a Child: output() reads both pipes to their end and waits for the exit
// (no size or time limit; the text is decoded lossily), wait() waits for the exit unless a token
// is cancelled first. On cancellation both kill the child's process group and wait for the
// child to end before returning. One operation per child at a time.
#pragma once

#include <optional>
#include <string>

#include "platform/proc/child.hpp"
#include "platform/runtime/cancel.hpp"

namespace ovrin::proc {

struct Output {
  ExitStatus status;
  std::string stdout_text;  // empty when stdout was not piped
  std::string stderr_text;  // empty when stderr was not piped
};

enum class RunErrorKind {
  io,         // reading a pipe or waiting for the exit failed; `io` says why
  cancelled,  // the token was cancelled; the child has been killed
};

struct RunError {
  RunErrorKind kind = RunErrorKind::io;
  IoError io;

  static RunError cancelled() { return RunError{RunErrorKind::cancelled, {}}; }
  // The system's message for io, "cancelled" otherwise.
  std::string message() const;
  bool operator==(const RunError&) const = default;
};

rt::Task<Result<Output, RunError>> output(Child& child,
                                          std::optional<rt::CancellationToken> cancel = {});

rt::Task<Result<ExitStatus, RunError>> wait(Child& child, rt::CancellationToken cancel);

}  // namespace ovrin::proc
