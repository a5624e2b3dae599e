// The blocking bridge: runs one core operation on the process runtime from a Python thread with
// the interpreter lock released, and hands its result back with the lock held again. While it
// waits it wakes every 100 ms to let the interpreter check for signals; a KeyboardInterrupt (or
// any exception a signal handler raises) cancels the operation, waits for its clean-up and is
// raised. Refuses to run on a thread of the runtime, where waiting could deadlock.
// Call with the interpreter lock held; any number of threads may be inside at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/spawn.hpp"
#include "python/kit/errors.hpp"

namespace ovrin::py {

inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

namespace detail {

// Completion of one bridged operation, shared by the waiting thread and the task.
struct BridgeWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string failure;  // what the task threw, when it ended without a value

  void finish() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
};

template <class T>
struct BridgeSlot : BridgeWait {
  std::optional<T> value;
};

// Signals the waiter however the task ends, by value, by exception or by abort.
struct FinishOnExit {
  BridgeWait* wait;
  ~FinishOnExit() { wait->finish(); }
};

template <class T>
rt::Task<void> fill_slot(rt::Task<T> task, std::shared_ptr<BridgeSlot<T>> slot) {
  FinishOnExit finish{slot.get()};
  try {
    slot->value.emplace(co_await std::move(task));
  } catch (const std::exception& e) {
    slot->failure = e.what();
    throw;
  }
}

// What the waiting part of the bridge reports, with the lock held again.
enum class WaitEnd { completed, interrupted, refused };

// Releases the lock, starts the task with `start` (which may throw while building the runtime),
// waits with signal checks, aborts through `abort` on an interrupt. Sets the Python error for
// everything but `completed`.
WaitEnd wait_released(BridgeWait& wait, const std::function<void()>& start,
                      const std::function<void()>& abort);

}  // namespace detail

// The result of a bridged call: the operation's value, or nothing with a Python exception set.
// `late` is the value an interrupted operation still produced before it stopped, for callers
// that must not lose it (an event already taken from a channel).
template <class T>
struct Blocked {
  std::optional<T> value;
  std::optional<T> late;
};

// Runs `task` to completion with the lock released. On an interrupt the task is aborted and
// `cancel` (when given) is cancelled, so operations that watch a token stop too.
template <class T>
Blocked<T> run_blocking_ex(rt::Task<T> task, std::optional<rt::CancellationToken> cancel = {}) {
  auto slot = std::make_shared<detail::BridgeSlot<T>>();
  rt::JoinHandle<void> handle;
  std::optional<rt::Task<T>> pending(std::move(task));
  auto start = [&] { handle = rt::spawn(detail::fill_slot<T>(std::move(*pending), slot)); };
  auto abort = [&] {
    if (cancel) cancel->cancel();
    handle.abort();
  };
  detail::WaitEnd end = detail::wait_released(*slot, start, abort);
  Blocked<T> out;
  switch (end) {
    case detail::WaitEnd::completed:
      if (slot->value) {
        out.value = std::move(slot->value);
      } else {
        set_fault("the core operation ended without a result: " +
                  (slot->failure.empty() ? std::string("cancelled") : slot->failure));
      }
      break;
    case detail::WaitEnd::interrupted:
      out.late = std::move(slot->value);
      break;
    case detail::WaitEnd::refused:
      break;
  }
  return out;
}

template <class T>
std::optional<T> run_blocking(rt::Task<T> task, std::optional<rt::CancellationToken> cancel = {}) {
  return run_blocking_ex(std::move(task), std::move(cancel)).value;
}

}  // namespace ovrin::py
