// The small error values of the runtime: why a join, a wait, a send or a receive did not give a
// value. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace ovrin::rt {

// A wait ended because its cancellation token was cancelled.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

// A timeout ran out before the operation finished.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

enum class JoinErrorKind {
  cancelled,       // the task was aborted (or ended by cancellation)
  failed,          // the task threw; detail holds what it said
  wait_cancelled,  // the join's own token was cancelled; the task goes on
  runtime_thread,  // block_on was called on a runtime thread and refused
};

struct JoinError {
  JoinErrorKind kind = JoinErrorKind::failed;
  std::string detail;

  std::string message() const;
  bool operator==(const JoinError&) const = default;

  // Classifies what a task threw: an operation_aborted system error is cancellation.
  static JoinError from_exception(std::exception_ptr e);
};

enum class SendError { closed, cancelled };
enum class TrySendError { full, closed };
enum class RecvError { closed, cancelled };
enum class TryRecvError { empty, closed };

enum class BroadcastErrorKind {
  closed,     // every sender is gone and the receiver has seen every retained value
  lagged,     // the receiver fell behind; `skipped` values were overwritten
  cancelled,  // the receive's token was cancelled
};

struct BroadcastRecvError {
  BroadcastErrorKind kind = BroadcastErrorKind::closed;
  std::uint64_t skipped = 0;

  std::string message() const;
  bool operator==(const BroadcastRecvError&) const = default;
};

std::string_view to_string(Cancelled);
std::string_view to_string(Elapsed);
std::string_view to_string(JoinErrorKind);
std::string_view to_string(SendError);
std::string_view to_string(TrySendError);
std::string_view to_string(RecvError);
std::string_view to_string(TryRecvError);
std::string_view to_string(BroadcastErrorKind);

}  // namespace ovrin::rt
