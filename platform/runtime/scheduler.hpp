// Scheduler: the run queues of the runtime's workers, with the io_context kept for I/O and
// timers only. A chain of work stays on the worker that runs it: what a worker posts goes on its
// own queue and runs there next, without waking anyone. Work posted from outside the workers goes
// on a shared queue and wakes one sleeping worker. An idle worker takes the io_context's event
// loop if no other worker holds it and runs what that completes itself, so a reply to a request
// wakes one thread, not a relay of them. Idle workers steal what waits behind another worker's
// next item; one sleeping worker, the sentinel, hands on the work of a worker stuck in a long
// handler and takes up an event loop left unattended, each after a few milliseconds. A thread
// outside the runtime that waits for one task may serve as a guest worker meanwhile (see serve).
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/runtime/asio.hpp"
#include "platform/runtime/thread.hpp"

namespace ovrin::rt {

class Scheduler;

namespace detail {

// One queued handler; it frees itself before it runs.
struct SchedulerOp {
  SchedulerOp* next = nullptr;
  void (*call)(SchedulerOp* self, bool run) = nullptr;
};

template <class F>
struct SchedulerFn final : SchedulerOp {
  explicit SchedulerFn(F&& f) : fn(std::move(f)) { call = &invoke; }
  static void invoke(SchedulerOp* op, bool run) {
    auto* self = static_cast<SchedulerFn*>(op);
    F fn(std::move(self->fn));
    delete self;
    if (run) fn();
  }
  F fn;
};

// A sleeping worker's wake-up: a futex word, so that a wake costs one system call and a sleeper
// spins on nothing.
class Parker {
 public:
  // Wakes the parked thread, or makes its next park() return at once.
  void unpark() noexcept;
  // Sleeps until unparked; true if it was.
  void park() noexcept { park_for(-1); }
  // As park(), but for at most `ms` milliseconds (-1: no limit); false when that ran out.
  bool park_for(int ms) noexcept;

 private:
  std::atomic<std::uint32_t> state_{0};  // 1: unparked, not yet consumed
};

}  // namespace detail

// The executor of the runtime's workers. `dispatch` runs inline on a worker; `post` queues. One
// word (the scheduler, the "never block" flag in its low bit), so that a strand of it fits in
// an any_io_executor without a heap block of its own: executors are copied, preferred and
// required on every hop.
class WorkerExecutor {
 public:
  explicit WorkerExecutor(Scheduler& scheduler) noexcept
      : word_(reinterpret_cast<std::uintptr_t>(&scheduler)) {}

  asio::io_context& query(asio::execution::context_t) const noexcept;
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never() ? asio::execution::blocking_t(asio::execution::blocking.never)
                   : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  WorkerExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    WorkerExecutor e = *this;
    e.word_ |= kNever;
    return e;
  }
  WorkerExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    WorkerExecutor e = *this;
    e.word_ &= ~kNever;
    return e;
  }

  template <class F>
  void execute(F&& f) const;

  friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
    return a.word_ == b.word_;
  }
  friend bool operator!=(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  static constexpr std::uintptr_t kNever = 1;
  Scheduler* scheduler() const noexcept { return reinterpret_cast<Scheduler*>(word_ & ~kNever); }
  bool never() const noexcept { return (word_ & kNever) != 0; }

  std::uintptr_t word_;
};

class Scheduler {
 public:
  Scheduler(asio::io_context& io, std::size_t workers);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  WorkerExecutor executor() noexcept { return WorkerExecutor(*this); }
  asio::io_context& io() noexcept { return io_; }

  // The loop of worker `index` (0 <= index < workers); returns once stop() was called.
  void run_worker(std::size_t index);
  // Ends every worker's loop; queued handlers are dropped unrun.
  void stop();

  // True on a worker that may run a dispatched handler inline right now.
  bool may_run_inline() const noexcept;
  void post(detail::SchedulerOp* op);

  // A guest: a thread outside the runtime that waits for one task serves as a worker meanwhile.
  // It runs what it starts and what its own turns of the event loop complete, and it takes the
  // event loop (from the worker that holds it, which hands it over as it lets go), so that the
  // reply it waits for wakes this thread alone instead of a worker and then this thread. The
  // places are few: enter_guest gives nullptr when all are taken (or the scheduler stopped),
  // and the caller then waits as block_on does. enter_guest makes the calling thread a worker
  // (its role included) until leave_guest, which hands what is left on its queue to the workers.
  struct Guest;
  Guest* enter_guest();
  void leave_guest(Guest* guest);
  // Serves until done() is true or the scheduler stops; `tick` runs every `every`, as the plain
  // waiting thread (not a worker), for the wait's signal checks.
  void serve(Guest& guest, const std::function<bool()>& done, std::chrono::milliseconds every,
             const std::function<void()>& tick);
  // From any thread once what the guest's done() reads may have changed: ends its wait.
  void notify_guest(Guest& guest) noexcept;

 private:
  struct OpList {
    detail::SchedulerOp* head = nullptr;
    detail::SchedulerOp* tail = nullptr;
    std::size_t size = 0;
    void push(detail::SchedulerOp* op) noexcept;
    detail::SchedulerOp* pop() noexcept;
  };
  struct Worker {
    std::size_t index = 0;
    std::mutex mu;
    OpList local;
    detail::Parker wake;
    bool searching = false;  // woken to look for work, none found yet
    bool asleep = false;     // on idle_
    std::atomic<std::uint64_t> ran{0};  // handlers run, for the sentinel to see it move
  };
  static constexpr std::size_t kGuests = 4;

 public:
  struct Guest : Worker {
    std::atomic<bool> leading{false};  // in its turn of the event loop, maybe blocked there
    ThreadRole saved_role = ThreadRole::none;  // the serving thread's own
    // Under mu_:
    bool in_use = false;
    bool granted = false;  // the event loop was handed to it; it holds it now
  };

 private:

  detail::SchedulerOp* pop_local(Worker& w);
  detail::SchedulerOp* pop_global();
  detail::SchedulerOp* steal(Worker& thief, bool& more_left);
  // Wakes a sleeping worker to look for work; `from_outside` also interrupts the event loop's
  // wait when no worker sleeps, and ignores workers already searching.
  void wake_one(bool from_outside);
  void run_op(detail::SchedulerOp* op) noexcept;
  void lead(Worker& w);
  // One turn of the event loop on the calling worker (waiting at most `limit` when given), and
  // the end of a turn: letting go of the loop, to the guest that asked for it if any.
  void run_turn(std::optional<std::chrono::steady_clock::duration> limit);
  void end_turn(Worker& w);
  // A guest's turn of the event loop, for at most `limit`, unless done() already holds.
  void lead_as_guest(Guest& g, const std::function<bool()>& done,
                     std::chrono::steady_clock::duration limit);
  // Lets go of the event loop (mu_ held): to the guest that asked for it, if any, whose wake is
  // returned for the caller to make once mu_ is released.
  Guest* let_go_locked();
  // Gives up an event loop handed to `g` and its ask for one.
  void give_up_loop(Guest& g);
  void drain(OpList& list) noexcept;
  // Puts `w` on idle_ and waits until it is woken; `lk` holds mu_ and is released.
  void sleep(Worker& w, std::unique_lock<std::mutex>& lk);
  // The sentinel's duty, until `w` leaves it for work; releases `lk`.
  void watch(Worker& w, std::unique_lock<std::mutex>& lk);
  // Gives the sentinel's duty to another sleeper, if any (the leaving one is off idle_ by
  // then); releases `lk`.
  void hand_on_watch(std::unique_lock<std::mutex>& lk);

  asio::io_context& io_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Guest>> guests_;
  std::vector<Worker*> slots_;  // the workers, then the guest places: all that can be stolen from
  std::mutex mu_;  // guards the members below and each worker's searching and asleep
  OpList global_;
  std::vector<Worker*> idle_;
  bool leader_ = false;          // a worker holds the event loop
  bool leader_waiting_ = false;  // ... and may be blocked in it
  std::size_t searching_ = 0;
  Worker* sentinel_ = nullptr;  // the sleeping worker that watches for an unattended loop
  std::uint64_t vacancies_ = 0;  // times the event loop's holder let go of it
  bool guest_leads_ = false;     // the holder of the event loop is a guest
  Guest* handover_to_ = nullptr;  // a guest that asked for the event loop
  std::atomic<bool> stopped_{false};
};

template <class F>
void WorkerExecutor::execute(F&& f) const {
  using Fn = std::decay_t<F>;
  if (!never() && scheduler()->may_run_inline()) {
    Fn fn(std::forward<F>(f));
    fn();
    return;
  }
  scheduler()->post(new detail::SchedulerFn<Fn>(Fn(std::forward<F>(f))));
}

}  // namespace ovrin::rt
