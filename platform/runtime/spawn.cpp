#include "platform/runtime/spawn.hpp"

namespace ovrin::rt::detail {

TaskCore::TaskCore() : strand(Runtime::get().make_strand()) {}

void start_task(Task<void> body, std::shared_ptr<TaskCore> core) {
  auto slot = core->signal.slot();
  Strand strand = core->strand;
  // run_task catches everything, so this handler only records what escaped it (if ever).
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(slot, [core = std::move(core)](std::exception_ptr e) {
                   if (e) core->fail(JoinError::from_exception(e));
                 }));
}

void wait_done(const std::shared_ptr<TaskCore>& core, const BlockWatch& watch) {
  std::unique_lock lk(core->mu);
  auto done = [&core] { return core->done; };
  if (watch.interrupted) {
    while (!core->done_cv.wait_for(lk, watch.every, done)) {
      lk.unlock();
      const bool stop = watch.interrupted();
      if (stop) TaskCore::abort(core);
      lk.lock();
      if (stop) break;
    }
  }
  core->done_cv.wait(lk, done);
}

void TaskCore::notify_guest() noexcept {
  // The guest place outlives the wait: a late notice only wakes it once for nothing.
  if (Scheduler::Guest* g = guest.load()) Runtime::get().scheduler().notify_guest(*g);
}

void serve_task(Task<void> body, const std::shared_ptr<TaskCore>& core, const BlockWatch& watch) {
  Scheduler& scheduler = Runtime::get().scheduler();
  Scheduler::Guest* g = scheduler.enter_guest();
  if (!g) {
    start_task(std::move(body), core);
    wait_done(core, watch);
    return;
  }
  core->guest.store(g);
  start_task(std::move(body), core);
  bool stopping = false;
  scheduler.serve(
      *g,
      [&core] {
        std::lock_guard lk(core->mu);
        return core->done;
      },
      watch.every,
      [&] {
        if (!stopping && watch.interrupted && watch.interrupted()) {
          stopping = true;
          TaskCore::abort(core);
        }
      });
  core->guest.store(nullptr);
  scheduler.leave_guest(g);
  // Served to the end unless the runtime stopped; then as block_on would.
  wait_done(core, BlockWatch{});
}

void run_here(Task<void> body, const BlockWatch& watch) {
  // One thread runs this loop, so the cancellation signal is emitted where the body runs.
  asio::io_context loop(1);
  asio::cancellation_signal stop;
  asio::co_spawn(loop, std::move(body), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  bool stopping = false;
  while (!loop.stopped()) {
    try {
      loop.run_for(watch.every);
    } catch (const std::exception&) {
      // The body keeps its own failures; nothing else runs here that could throw.
    }
    if (!stopping && !loop.stopped() && watch.interrupted && watch.interrupted()) {
      stopping = true;
      stop.emit(asio::cancellation_type::terminal);
    }
  }
}

void TaskCore::abort(const std::shared_ptr<TaskCore>& core) {
  // Cancellation signals are not thread-safe: emit on the task's own strand. Deferred: from a
  // worker the aborted task unwinds on this thread rather than waking another.
  asio::defer(core->strand, [core] { core->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace ovrin::rt::detail
