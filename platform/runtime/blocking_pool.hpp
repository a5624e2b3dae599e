// BlockingPool: threads for blocking work (file walks, waits, calls into Python) so that it never
// occupies a runtime worker. A job takes an idle thread or starts a new one, up to a limit; past
// the limit it queues. Threads idle for longer than keep_alive exit. Thread-safe. Destroying a
// pool waits for its threads to finish their jobs; the runtime's own pool is never destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/base/result.hpp"
#include "platform/runtime/thread.hpp"

namespace ovrin::rt {

// A move-only `void()` callable.
class Job {
 public:
  Job() = default;
  template <class F>
  requires(std::is_invocable_v<F&> && !std::is_same_v<std::decay_t<F>, Job>) Job(F f)
      : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit by design

  void operator()() { impl_->run(); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
    ThreadStarter start_thread;  // empty: std::thread
  };

  explicit BlockingPool(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` to run on a pool thread. Fails only when no pool thread exists and none could be
  // started, with the reason as text. A job must not throw; what it throws is dropped.
  Result<void, std::string> submit(Job job);

  std::size_t thread_count() const;
  std::size_t max_threads() const noexcept;

 private:
  struct Shared;
  static void thread_main(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace ovrin::rt
