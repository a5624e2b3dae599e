// Task<T>, the coroutine type of every async function, and the two combinators the runtime builds
// on: `capture` (a task's outcome as a value, exceptions included) and `first_or` (a race of an
// operation against a stop signal). A task resumes on one strand at a time; shared state still
// needs its own synchronisation. Coroutine parameters are taken by value.
//
// g++ 12 destroys an aggregate or lambda temporary that appears in a co_await expression twice:
// `co_await spawn_blocking([p] {...})` or `co_await tx.send(Point{1, 2})` free what they hold
// twice. Name such a value first, then move it in.
#pragma once

#include "platform/base/result.hpp"
#include "platform/runtime/asio.hpp"
#include "platform/runtime/error.hpp"

namespace ovrin::rt {

template <class T = void>
using Task = asio::awaitable<T>;

// Lets other work queued on the runtime run before continuing.
Task<void> yield_now();

namespace detail {

template <class T>
struct OptionalOf {
  using type = std::optional<T>;
};
template <>
struct OptionalOf<void> {
  using type = std::optional<std::monostate>;
};
template <class T>
using OptionalOf_t = typename OptionalOf<T>::type;

template <class T>
Task<OptionalOf_t<T>> as_optional(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

// Runs `task` to its end and gives its value, or what it threw as a JoinError; this is the
// boundary that keeps exceptions inside a task.
template <class T>
Task<Result<T, JoinError>> capture(Task<T> task) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return Result<void, JoinError>{};
    } else {
      co_return co_await std::move(task);
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_return unexpected(JoinError::from_exception(error));
}

// Runs `op` and `stop` side by side on the current strand. Whichever ends first cancels the
// other, and both are awaited to their end (no polling, nothing left running). `stop` gives true
// when it fired and false when it was cut short: it never throws for that, so an op that wins
// costs no exception. Returns when op completed, or when stop fired; rethrows op's exception
// otherwise (a failure of op, or cancellation of the caller). Not a template: the parallel group
// is compiled once.
Task<void> race(Task<void> op, Task<bool> stop);

template <class T>
Task<void> store_into(Task<T> op, OptionalOf_t<T>* slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    slot->emplace();
  } else {
    slot->emplace(co_await std::move(op));
  }
}

// race() for an op with a value: gives op's value whenever op produced one -- even if stop fired
// in the same instant, so a received value is never dropped -- and nullopt when stop ended first.
template <class T>
Task<OptionalOf_t<T>> first_or(Task<T> op, Task<bool> stop) {
  OptionalOf_t<T> slot;
  co_await race(store_into<T>(std::move(op), &slot), std::move(stop));
  co_return std::move(slot);
}

}  // namespace detail
}  // namespace ovrin::rt
