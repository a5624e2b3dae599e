// Driving a set-up task to completion from blocking code on any thread: a thread outside the
// runtime blocks on it directly; a runtime worker parks itself while a helper thread waits, so
// that the task runs on the other workers. Never call it from a task that the awaited work
// needs to finish first.
#pragma once

#include <optional>
#include <thread>
#include <utility>

#include "core/records/error.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/thread.hpp"

namespace ovrin::code {

template <class T>
Result<T, rt::JoinError> block_in_place(rt::Task<T> task) {
  if (rt::current_thread_role() != rt::ThreadRole::worker) return rt::block_on(std::move(task));
  std::optional<Result<T, rt::JoinError>> out;
  std::thread helper([&out, &task] { out.emplace(rt::block_on(std::move(task))); });
  helper.join();
  return std::move(*out);
}

// The same for a task with its own error: a task that failed to run becomes an Internal error.
template <class T>
Result<T, CodeError> block_in_place_flat(rt::Task<Result<T, CodeError>> task) {
  auto r = block_in_place(std::move(task));
  if (!r) return unexpected(CodeError::internal(GeneralError(r.error().message())));
  return std::move(*r);
}

}  // namespace ovrin::code
