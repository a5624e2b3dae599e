// The threads of the runtime: how they are started (a seam that tests use to make thread creation
// fail), the OS name they carry, and which role the calling thread has. Thread-safe.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

namespace ovrin::rt {

// The full name of the runtime's threads, and the 15-byte prefix that the OS keeps of it.
inline constexpr std::string_view kThreadName = "ovrin-code-worker";
inline constexpr std::string_view kOsThreadName = "ovrin-code-work";

// Starts a thread running `body`; may throw std::system_error like the std::thread constructor.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

enum class ThreadRole { none, worker, blocking };

// The role of the calling thread: a runtime worker, a blocking-pool thread, or neither.
ThreadRole current_thread_role() noexcept;
// True on a worker or a blocking-pool thread: such a thread must not block on the runtime.
bool is_runtime_thread() noexcept;

namespace detail {
// Starts a thread with `start`, or with std::thread when `start` is empty.
std::thread start_thread(const ThreadStarter& start, std::function<void()> body);
// Names the calling thread and records its role; the first thing a runtime thread does.
void enter_runtime_thread(ThreadRole role) noexcept;
// Gives the calling thread `role` for a while (a guest worker); returns the role it had.
ThreadRole swap_thread_role(ThreadRole role) noexcept;
}  // namespace detail

}  // namespace ovrin::rt
