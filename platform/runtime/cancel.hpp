// CancellationToken: how work is abandoned. Cancelling a token cancels its children (never its
// parent). Every wait that takes a token ends promptly with Cancelled once it is cancelled; the
// operation behind it is cancelled through Asio's per-operation cancellation and awaited to its
// end. Thread-safe; copies share one state.
#pragma once

#include "platform/runtime/task.hpp"
#include "platform/runtime/wait_queue.hpp"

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

  // Waits on `queue` until `ready()` holds, as WaitQueue::wait does, unless the token is
  // cancelled first: true then. A cancel ends the one parked wait from whichever thread cancels,
  // so no second task races it: this is the cheap form of until_cancelled for a primitive's own
  // wait. `queue` and `ready` must outlive the wait (the waiting frame's).
  template <class Ready>
  Task<bool> wait_unless_cancelled(detail::WaitQueue& queue, Ready& ready) const {
    return wait_unless(state_, queue, ready);
  }

 private:
  struct State;
  // A parked wait that a cancel of the token aborts; it lives in the waiting frame and is
  // unlinked before the frame goes on.
  struct Hook {
    Hook(std::shared_ptr<State> s, detail::WaitQueue* q) : state(std::move(s)), queue(q) {}
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { disarm(); }
    static void parked(void* self, const detail::WaitQueue::Ptr& waiter);
    void disarm();

    std::shared_ptr<State> state;
    detail::WaitQueue* queue;
    detail::WaitQueue::Ptr waiter;  // set (under the token's mutex) while armed
    Hook* prev = nullptr;  // on the token's list while armed
    Hook* next = nullptr;
    bool done = false;
  };

  explicit CancellationToken(std::shared_ptr<State> state);
  static Task<void> wait(std::shared_ptr<State> state);
  static Task<bool> wait_fired(std::shared_ptr<State> state);

  template <class Ready>
  static Task<bool> wait_unless(std::shared_ptr<State> state, detail::WaitQueue& queue,
                                Ready& ready) {
    Hook hook(state, &queue);
    auto [ec] = co_await queue.wait_or_aborted(ready, &Hook::parked, &hook);
    hook.disarm();
    if (!ec) co_return false;
    if (CancellationToken(std::move(state)).is_cancelled()) co_return true;
    throw boost::system::system_error(ec);  // the waiting task itself was cancelled
  }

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
