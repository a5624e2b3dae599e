#include "platform/runtime/thread.hpp"

#include <pthread.h>

#include <utility>

namespace ovrin::rt {
namespace {
thread_local ThreadRole tl_role = ThreadRole::none;
}  // namespace

ThreadRole current_thread_role() noexcept { return tl_role; }

bool is_runtime_thread() noexcept { return tl_role != ThreadRole::none; }

namespace detail {

std::thread start_thread(const ThreadStarter& start, std::function<void()> body) {
  std::thread t = start ? start(std::move(body)) : std::thread(std::move(body));
  // Named by the starter too, so the name is in place as soon as the runtime reports ready.
  // kOsThreadName views a literal, so it is NUL-terminated.
  pthread_setname_np(t.native_handle(), kOsThreadName.data());
  return t;
}

void enter_runtime_thread(ThreadRole role) noexcept {
  tl_role = role;
  pthread_setname_np(pthread_self(), kOsThreadName.data());
}

ThreadRole swap_thread_role(ThreadRole role) noexcept { return std::exchange(tl_role, role); }

}  // namespace detail
}  // namespace ovrin::rt
