#include "platform/runtime/scheduler.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

namespace ovrin::rt {
namespace {

struct ThreadSlot {
  const Scheduler* scheduler = nullptr;
  void* worker = nullptr;
  bool in_event_loop = false;  // inside the io_context's run: dispatched work is queued instead
};
thread_local ThreadSlot tl_slot;

// How often a worker looks at the shared queue before its own, so that work posted from outside
// is not held back by a long local chain.
constexpr unsigned kGlobalEvery = 61;
// How often the sentinel looks while some worker runs, and while all sleep.
constexpr int kBusyCheckMs = 5;
constexpr int kQuietCheckMs = 50;

}  // namespace

namespace detail {

void Parker::unpark() noexcept {
  if (state_.exchange(1, std::memory_order_release) == 0) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  }
}

bool Parker::park_for(int ms) noexcept {
  timespec limit{};
  timespec* wait_at_most = nullptr;
  if (ms >= 0) {
    limit.tv_sec = ms / 1000;
    limit.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
    wait_at_most = &limit;
  }
  for (;;) {
    if (state_.exchange(0, std::memory_order_acquire) == 1) return true;
    const long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_),
                           FUTEX_WAIT_PRIVATE, 0, wait_at_most, nullptr, 0);
    if (r != 0 && errno == ETIMEDOUT) return state_.exchange(0, std::memory_order_acquire) == 1;
    // Woken, interrupted or the word already changed: look again. (A retry after an
    // interruption waits the whole limit again; the limit is only a check interval.)
  }
}

}  // namespace detail

asio::io_context& WorkerExecutor::query(asio::execution::context_t) const noexcept {
  return scheduler()->io();
}

void Scheduler::OpList::push(detail::SchedulerOp* op) noexcept {
  op->next = nullptr;
  if (tail) {
    tail->next = op;
  } else {
    head = op;
  }
  tail = op;
  ++size;
}

detail::SchedulerOp* Scheduler::OpList::pop() noexcept {
  detail::SchedulerOp* op = head;
  if (!op) return nullptr;
  head = op->next;
  if (!head) tail = nullptr;
  --size;
  return op;
}

// The executor keeps its "never block" flag in the scheduler pointer's low bit.
static_assert(alignof(Scheduler) > 1);

Scheduler::Scheduler(asio::io_context& io, std::size_t workers) : io_(io) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    workers_.back()->index = i;
  }
  idle_.reserve(workers);
  for (std::size_t i = 0; i < kGuests; ++i) {
    guests_.push_back(std::make_unique<Guest>());
    guests_.back()->index = workers + i;
    guests_.back()->asleep = true;  // unused: nothing for the sentinel to look at
  }
  for (auto& w : workers_) slots_.push_back(w.get());
  for (auto& g : guests_) slots_.push_back(g.get());
}

Scheduler::~Scheduler() {
  drain(global_);
  for (Worker* w : slots_) drain(w->local);
}

void Scheduler::drain(OpList& list) noexcept {
  while (detail::SchedulerOp* op = list.pop()) op->call(op, false);
}

bool Scheduler::may_run_inline() const noexcept {
  return tl_slot.scheduler == this && !tl_slot.in_event_loop;
}

void Scheduler::post(detail::SchedulerOp* op) {
  if (tl_slot.scheduler == this) {
    auto& w = *static_cast<Worker*>(tl_slot.worker);
    // Runs on this worker once the current handler returns; the sentinel hands it to another
    // worker if this one stays stuck in that handler.
    std::lock_guard lk(w.mu);
    w.local.push(op);
    return;
  }
  {
    std::lock_guard lk(mu_);
    global_.push(op);
  }
  wake_one(true);
}

void Scheduler::wake_one(bool from_outside) {
  Worker* w = nullptr;
  bool interrupt = false;
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty() && (from_outside || searching_ == 0)) {
      // The most recent sleeper, but the sentinel only when it sleeps alone.
      auto it = idle_.end() - 1;
      if (*it == sentinel_ && idle_.size() > 1) --it;
      w = *it;
      idle_.erase(it);
      w->asleep = false;
      w->searching = true;
      ++searching_;
    } else if (from_outside && idle_.empty() && leader_waiting_) {
      leader_waiting_ = false;
      interrupt = true;
    }
  }
  if (w) {
    w->wake.unpark();
  } else if (interrupt) {
    asio::post(io_, [] {});  // ends the event loop's wait; the leader then finds the work
  }
}

detail::SchedulerOp* Scheduler::pop_local(Worker& w) {
  std::lock_guard lk(w.mu);
  return w.local.pop();
}

detail::SchedulerOp* Scheduler::pop_global() {
  std::lock_guard lk(mu_);
  return global_.pop();
}

detail::SchedulerOp* Scheduler::steal(Worker& thief, bool& more_left) {
  more_left = false;
  const std::size_t n = slots_.size();
  const std::size_t start = thief.index;
  for (std::size_t i = 1; i < n; ++i) {
    Worker& victim = *slots_[(start + i) % n];
    std::lock_guard lk(victim.mu);
    // The owner runs its next item itself; only what waits behind it is taken.
    if (victim.local.size < 2) continue;
    detail::SchedulerOp* op = victim.local.pop();
    more_left = victim.local.size >= 2;
    return op;
  }
  return nullptr;
}

void Scheduler::run_op(detail::SchedulerOp* op) noexcept {
  try {
    op->call(op, true);
  } catch (...) {
    // A raw handler threw (spawned tasks never do); the worker keeps serving.
  }
}

void Scheduler::run_turn(std::optional<std::chrono::steady_clock::duration> limit) {
  tl_slot.in_event_loop = true;
  try {
    // One completion (waiting at most `limit` for it, if given), then whatever else is ready
    // without waiting; what they dispatch to the workers lands on this worker's queue.
    if (limit) {
      io_.run_one_for(*limit);
    } else {
      io_.run_one();
    }
    io_.poll();
  } catch (...) {
    // A raw handler threw; the event loop stays usable.
  }
  tl_slot.in_event_loop = false;
}

void Scheduler::end_turn(Worker& w) {
  w.ran.fetch_add(1, std::memory_order_relaxed);
  Guest* next = nullptr;
  {
    std::lock_guard lk(mu_);
    next = let_go_locked();
  }
  if (next) next->wake.unpark();
}

void Scheduler::lead(Worker& w) {
  run_turn(std::nullopt);
  end_turn(w);
}

Scheduler::Guest* Scheduler::let_go_locked() {
  leader_waiting_ = false;
  ++vacancies_;
  Guest* next = std::exchange(handover_to_, nullptr);
  if (next) {
    // leader_ stays set: the loop passes straight to the guest, so no worker takes it between.
    next->granted = true;
    guest_leads_ = true;
  } else {
    leader_ = false;
    guest_leads_ = false;
  }
  return next;
}

void Scheduler::run_worker(std::size_t index) {
  Worker& w = *workers_.at(index);
  tl_slot.scheduler = this;
  tl_slot.worker = &w;
  unsigned tick = 0;
  while (!stopped_.load(std::memory_order_acquire)) {
    detail::SchedulerOp* op = nullptr;
    bool more_left = false;
    if (++tick % kGlobalEvery == 0) op = pop_global();
    if (!op) op = pop_local(w);
    if (!op) op = pop_global();
    if (!op) op = steal(w, more_left);
    if (op) {
      if (w.searching) {
        std::lock_guard lk(mu_);
        w.searching = false;
        --searching_;
      }
      // Found work while others' queues still hold some: let one more worker look.
      if (more_left) wake_one(false);
      run_op(op);
      w.ran.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    std::unique_lock lk(mu_);
    if (w.searching) {
      w.searching = false;
      --searching_;
    }
    if (global_.size > 0 || stopped_.load(std::memory_order_relaxed)) continue;
    if (!leader_) {
      leader_ = true;
      leader_waiting_ = true;
      lk.unlock();
      lead(w);
      continue;
    }
    sleep(w, lk);
  }
  tl_slot = {};
}

void Scheduler::sleep(Worker& w, std::unique_lock<std::mutex>& lk) {
  w.asleep = true;
  idle_.push_back(&w);
  if (!sentinel_) sentinel_ = &w;
  for (;;) {
    if (sentinel_ == &w) {
      watch(w, lk);
      return;
    }
    lk.unlock();
    w.wake.park();
    lk.lock();
    // Taken off idle_ by whoever woke it for work, or handed the sentinel's watch.
    if (!w.asleep || stopped_.load(std::memory_order_relaxed)) {
      lk.unlock();
      return;
    }
  }
}

void Scheduler::hand_on_watch(std::unique_lock<std::mutex>& lk) {
  Worker* next = idle_.empty() ? nullptr : idle_.back();
  sentinel_ = next;
  lk.unlock();
  if (next) next->wake.unpark();
}

void Scheduler::watch(Worker& w, std::unique_lock<std::mutex>& lk) {
  // The sentinel: one sleeping worker looks every few milliseconds for a worker stuck in a long
  // handler while work waits behind it, and for an event loop that nobody took up again, and
  // takes that work or the loop itself. While all but the loop's holder sleep, it looks seldom.
  std::uint64_t vacancies = vacancies_;
  std::vector<std::uint64_t> ran(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    ran[i] = slots_[i]->ran.load(std::memory_order_relaxed);
  }
  bool quiet = false;
  lk.unlock();
  for (;;) {
    w.wake.park_for(quiet ? kQuietCheckMs : kBusyCheckMs);
    lk.lock();
    if (!w.asleep || stopped_.load(std::memory_order_relaxed)) {  // woken for work
      hand_on_watch(lk);
      return;
    }
    if (vacancies_ == vacancies && !leader_) {  // the loop stayed unattended a whole period
      std::erase(idle_, &w);
      w.asleep = false;
      leader_ = true;
      leader_waiting_ = true;
      hand_on_watch(lk);
      lead(w);
      return;
    }
    detail::SchedulerOp* rescued = nullptr;
    bool more_left = false;
    for (std::size_t i = 0; i < slots_.size() && !rescued; ++i) {
      Worker& v = *slots_[i];
      const std::uint64_t now_ran = v.ran.load(std::memory_order_relaxed);
      if (&v != &w && !v.asleep && now_ran == ran[i]) {
        std::lock_guard vl(v.mu);
        rescued = v.local.pop();
        more_left = v.local.size > 0;
      }
      ran[i] = now_ran;
    }
    if (rescued) {
      std::erase(idle_, &w);
      w.asleep = false;
      hand_on_watch(lk);
      if (more_left) wake_one(false);
      run_op(rescued);
      w.ran.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    vacancies = vacancies_;
    // A guest lets go of the loop whenever its wait ends, so it is watched closely.
    quiet = leader_ && !guest_leads_ && idle_.size() + 1 == workers_.size();
    lk.unlock();
  }
}

Scheduler::Guest* Scheduler::enter_guest() {
  Guest* g = nullptr;
  {
    std::lock_guard lk(mu_);
    if (stopped_.load(std::memory_order_relaxed)) return nullptr;
    for (auto& c : guests_) {
      if (!c->in_use) {
        g = c.get();
        break;
      }
    }
    if (!g) return nullptr;
    g->in_use = true;
    g->asleep = false;
  }
  g->saved_role = detail::swap_thread_role(ThreadRole::worker);
  tl_slot = {this, g, false};
  return g;
}

void Scheduler::give_up_loop(Guest& g) {
  Guest* next = nullptr;
  {
    std::lock_guard lk(mu_);
    if (handover_to_ == &g) handover_to_ = nullptr;
    if (std::exchange(g.granted, false)) next = let_go_locked();
  }
  if (next) next->wake.unpark();
}

void Scheduler::leave_guest(Guest* g) {
  tl_slot = {};
  detail::swap_thread_role(g->saved_role);
  give_up_loop(*g);
  bool left_work = false;
  {
    std::lock_guard lk(mu_);
    {
      std::lock_guard gl(g->mu);
      while (detail::SchedulerOp* op = g->local.pop()) {
        global_.push(op);
        left_work = true;
      }
    }
    g->in_use = false;
    g->asleep = true;
  }
  if (left_work) wake_one(true);
}

void Scheduler::notify_guest(Guest& g) noexcept {
  // The guest itself looks at done() again before it waits.
  if (tl_slot.worker == &g) return;
  g.wake.unpark();
  // In its turn of the event loop it may be blocked there: a no-op ends that wait.
  if (g.leading.load()) asio::post(io_, [] {});
}

void Scheduler::lead_as_guest(Guest& g, const std::function<bool()>& done,
                              std::chrono::steady_clock::duration limit) {
  // `leading` is set before done() is read, and a notifier sets what done() reads before it
  // reads `leading`: either this turn sees done, or the notifier ends the wait.
  g.leading.store(true);
  if (!done()) run_turn(limit);
  g.leading.store(false);
  end_turn(g);
}

void Scheduler::serve(Guest& g, const std::function<bool()>& done,
                      std::chrono::milliseconds every, const std::function<void()>& tick) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_tick = Clock::now() + every;
  for (;;) {
    if (done() || stopped_.load(std::memory_order_acquire)) return;
    Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      // The checks may wait for the interpreter lock: no event loop is held for that long.
      give_up_loop(g);
      // As the waiting thread: a signal handler may make calls that workers may not.
      tl_slot = {};
      const ThreadRole role = detail::swap_thread_role(g.saved_role);
      tick();
      detail::swap_thread_role(role);
      tl_slot = {this, &g, false};
      next_tick = Clock::now() + every;
      continue;
    }
    detail::SchedulerOp* op = pop_local(g);
    if (!op) op = pop_global();
    if (op) {
      run_op(op);
      g.ran.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    bool take = false;
    bool ask = false;
    {
      std::lock_guard lk(mu_);
      if (std::exchange(g.granted, false)) {
        take = true;  // handed over: leader_ is already set for it
      } else if (!leader_) {
        leader_ = true;
        guest_leads_ = true;
        take = true;
      } else if (handover_to_ == nullptr) {
        handover_to_ = &g;
        // A worker may be blocked in the loop with nothing coming: end its wait. A guest
        // holder hands over when its own wait ends.
        ask = !guest_leads_ && leader_waiting_;
      }
      if (take) leader_waiting_ = true;
    }
    if (take) {
      lead_as_guest(g, done, next_tick - now);
      continue;
    }
    if (ask) asio::post(io_, [] {});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - now);
    g.wake.park_for(static_cast<int>(std::max<std::int64_t>(1, left.count())));
  }
}

void Scheduler::stop() {
  std::vector<Worker*> sleeping;
  {
    std::lock_guard lk(mu_);
    stopped_.store(true, std::memory_order_release);
    sleeping.swap(idle_);
    for (Worker* w : sleeping) w->asleep = false;
  }
  for (Worker* w : sleeping) w->wake.unpark();
  io_.stop();
}

}  // namespace ovrin::rt
