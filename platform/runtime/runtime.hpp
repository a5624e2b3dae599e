// Runtime: the one process-wide async runtime -- 2 x hardware-thread worker threads on one
// scheduler, an io_context for timers and I/O that an idle worker runs, plus a growable blocking
// pool. It is built on first use from any thread (nothing starts threads before that) and never
// shut down: it is leaked on purpose so that exit never waits for or tears down running work.
// Thread-safe.
#pragma once

#include <memory>
#include <stdexcept>

#include "platform/runtime/asio.hpp"
#include "platform/runtime/blocking_pool.hpp"
#include "platform/runtime/scheduler.hpp"
#include "platform/runtime/thread.hpp"

namespace ovrin::rt {

// The runtime could not be built. Unrecoverable for the call that asked for it; the next call
// tries again.
class RuntimeBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Strand = asio::strand<WorkerExecutor>;
// Small enough for an any_io_executor to hold inline (its buffer: a shared pointer and a word).
static_assert(sizeof(Strand) <= sizeof(std::shared_ptr<void>) + sizeof(void*));

class Runtime {
 public:
  static constexpr std::size_t kMaxBlockingThreads = 512;

  struct Options {
    std::size_t workers = 0;  // 0: twice the hardware threads
    BlockingPool::Options blocking{kMaxBlockingThreads, std::chrono::seconds(10), {}};
    ThreadStarter start_thread;  // for the workers; empty: std::thread
  };

  // The process-wide runtime, built by the first call. Throws RuntimeBuildError ("creating the
  // async runtime failed: ...") if that fails; the slot then stays empty.
  static Runtime& get();
  // The runtime if it has been built, else nullptr. Never builds.
  static Runtime* peek() noexcept;

  // Builds a separate runtime; get() uses it once. A built runtime is never destroyed, so only
  // tests of the failure path call this directly.
  static Runtime* build(Options options);

  // The workers' executor: I/O objects made with it complete on the workers.
  WorkerExecutor executor() noexcept { return scheduler_.executor(); }
  // A new strand for state that one chain of work owns (a task, a connection pool).
  Strand make_strand() { return asio::make_strand(scheduler_.executor()); }
  std::size_t worker_count() const noexcept { return workers_.size(); }
  BlockingPool& blocking_pool() noexcept { return pool_; }
  Scheduler& scheduler() noexcept { return scheduler_; }
  std::string_view thread_name() const noexcept { return kThreadName; }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime(std::size_t workers, BlockingPool::Options blocking);
  ~Runtime();
  static void worker_main(Scheduler& scheduler, std::size_t index);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  Scheduler scheduler_;
  BlockingPool pool_;
  std::vector<std::thread> workers_;
};

}  // namespace ovrin::rt
