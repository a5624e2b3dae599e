// How a child process ended: the code it exited with, or the signal that killed it. A child
// killed by signal N reports code() 128 + N, as a shell does ($? after `kill -9` is 137).
// Plain value type.
#pragma once

#include <string>

namespace ovrin::proc {

struct ExitStatus {
  int exit_code = 0;  // the code passed to exit(); 0 when killed by a signal
  int signal = 0;     // the signal that ended the process; 0 when it exited

  static ExitStatus exited(int code) { return ExitStatus{code, 0}; }
  static ExitStatus killed(int signal) { return ExitStatus{0, signal}; }

  bool was_killed() const noexcept { return signal != 0; }
  bool success() const noexcept { return signal == 0 && exit_code == 0; }
  // The exit code, or 128 + the signal for a killed process.
  int code() const noexcept { return signal != 0 ? 128 + signal : exit_code; }

  // "exit code 3" or "killed by signal 9 (SIGKILL)".
  std::string describe() const;

  bool operator==(const ExitStatus&) const = default;
};

}  // namespace ovrin::proc
