// Helpers shared by the runtime's tests: run a task from the test thread with a generous
// deadline (a fault shows as a failure, never a hang), gates for blocking jobs, and thread
// counts read from /proc. Test-only.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::rt::testing {

inline constexpr std::chrono::seconds kDeadline{30};

inline Task<int> answer() { co_return 42; }

// Runs `task` on the runtime and waits for it; throws (failing the test) if it fails or hangs.
template <class T>
T run(Task<T> task) {
  auto r = block_on(timeout(kDeadline, std::move(task)));
  if (!r) throw std::runtime_error(r.error().message());
  if (!*r) throw std::runtime_error("task did not finish before the deadline");
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

// Waits, with yields rather than sleeps, until `pred` holds; false if the deadline passes.
template <class Pred>
bool eventually(Pred pred) {
  auto until = Clock::now() + kDeadline;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The same from inside a task.
template <class Pred>
Task<bool> eventually_async(Pred pred) {
  auto until = Clock::now() + kDeadline;
  while (!pred()) {
    if (Clock::now() > until) co_return false;
    co_await yield_now();
  }
  co_return true;
}

// A latch for blocking threads whose waits give up at the deadline instead of hanging.
class Gate {
 public:
  explicit Gate(std::size_t needed = 1) : needed_(needed) {}
  void arrive() {
    std::lock_guard lk(mu_);
    if (arrived_ < needed_) ++arrived_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard lk(mu_);
    arrived_ = needed_;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kDeadline, [this] { return arrived_ >= needed_; });
  }
  bool arrive_and_wait() {
    arrive();
    return wait();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t needed_;
  std::size_t arrived_ = 0;
};

// Sets a flag when destroyed: shows that a cancelled task unwound.
struct Cleanup {
  explicit Cleanup(std::atomic<int>& c) : counter(c) {}
  ~Cleanup() { counter.fetch_add(1); }
  std::atomic<int>& counter;
};

template <class E>
std::string error_text(const E& e) {
  if constexpr (requires { e.message(); }) {
    return e.message();
  } else {
    return std::string(to_string(e));
  }
}

template <class R>
concept IsResult = requires(const R& r) {
  r.has_value();
  r.error();
};

// A result as text -- "ok", the value, or "error: <message>" -- for readable assertions.
template <class T, class E>
std::string outcome(const Result<T, E>& r) {
  if (!r) return "error: " + error_text(r.error());
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (IsResult<T>) {
    return outcome(*r);
  } else {
    return std::to_string(*r);
  }
}

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::getline(comm, names.emplace_back());
  }
  return names;
}

inline std::size_t threads_named(std::string_view name) {
  auto names = thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

}  // namespace ovrin::rt::testing
