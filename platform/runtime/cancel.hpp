// CancellationToken: how work is abandoned. Cancelling a token cancels its children (never its
// parent). Every wait that takes a token ends promptly with Cancelled once it is cancelled; the
// operation behind it is cancelled through Asio's per-operation cancellation and awaited to its
// end. Thread-safe; copies share one state.
#pragma once

#include "platform/runtime/task.hpp"

namespace ovrin::rt {

class CancellationToken {
 public:
  CancellationToken();

  // A token cancelled together with this one (and on its own, without affecting this one).
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled.
  Task<void> cancelled() const;
  // True once the token is cancelled; false, without throwing, when this wait is itself
  // cancelled first (the token lost a race).
  Task<bool> fired() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);
  static Task<void> wait(std::shared_ptr<State> state);
  static Task<bool> wait_fired(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Runs `task` until it ends or `token` is cancelled. On cancellation the task is cancelled and
// awaited to its end; a value it produced before that is still returned.
template <class T>
Task<Result<T, Cancelled>> until_cancelled(CancellationToken token, Task<T> task) {
  if (token.is_cancelled()) co_return unexpected(Cancelled{});
  auto r = co_await detail::first_or(std::move(task), token.fired());
  if (!r) co_return unexpected(Cancelled{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, Cancelled>{};
  } else {
    co_return std::move(*r);
  }
}

}  // namespace ovrin::rt
