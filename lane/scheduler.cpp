#include "lane/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::lane::scheduler {

namespace {

std::atomic<std::size_t> g_running_loops{0};

struct LoopCount {
  LoopCount() { g_running_loops.fetch_add(1); }
  ~LoopCount() { g_running_loops.fetch_sub(1); }
  LoopCount(const LoopCount&) = delete;
  LoopCount& operator=(const LoopCount&) = delete;
};

using Payload = std::map<std::string, json::Value>;

// What an attempt needs besides its command; shared handles, so the attempt outlives nothing.
struct AttemptContext {
  LaneHandle lane;
  std::shared_ptr<EventEmitter> emitter;
  DeadLetterHandle dead_letters;
  std::shared_ptr<const time::Clock> clock;

  void emit(const char* key, Payload payload) const {
    emitter->emit(LaneEvent::create(key, std::move(payload), *clock));
  }
};

rt::Task<void> release_slot(LaneHandle lane) {
  auto state = co_await lane->mu.lock();
  if (lane->state.active > 0) --lane->state.active;
}

rt::Task<void> requeue_after(QueuedCommand command, LaneHandle lane, time::Duration delay) {
  co_await rt::sleep(delay);
  auto state = co_await lane->mu.lock();
  --lane->state.delayed;
  lane->state.pending.push_back(std::move(command));
}

// A timer only when the deadline can be represented on the steady clock.
bool timer_representable(time::Duration d) {
  const auto now = rt::Clock::now();
  return d <= rt::TimePoint::max() - now;
}

rt::Task<LaneOutcome> run_attempt(std::shared_ptr<QueueCommand> command,
                                  std::optional<time::Duration> limit) {
  rt::Task<LaneOutcome> work = command->execute();
  if (!limit || !timer_representable(*limit)) co_return co_await std::move(work);
  Result<LaneOutcome, rt::Elapsed> raced = co_await rt::timeout(*limit, std::move(work));
  if (!raced) co_return unexpected(LaneError::timeout(*limit));
  co_return std::move(*raced);
}

rt::Task<void> execute_with_retry(QueuedCommand command, AttemptContext ctx) {
  const std::string id = command.id;
  const std::string lane_id = command.lane_id;
  const std::string type = command.command_type;
  LaneOutcome outcome = co_await run_attempt(command.command, command.timeout);

  if (outcome) {
    if (ctx.lane->storage) (void)co_await ctx.lane->storage->remove_command(id);
    ctx.emit(event_key::kCompleted, {{"lane_id", lane_id}, {"command_id", id}});
    if (command.result_sender) (void)command.result_sender->send(std::move(outcome));
    co_await release_slot(ctx.lane);
    co_return;
  }

  if (command.attempt < command.retry_policy.max_retries) {
    const uint32_t next = command.attempt + 1;
    const time::Duration delay = command.retry_policy.delay_for_attempt(next);
    OVRIN_LOG(::ovrin::log::Level::Info, "ovrin_lane::queue")
        .field("command_id", id)
        .field("retry_attempt", static_cast<uint64_t>(next))
        .message("ovrin.lane.retry: retrying command");
    ctx.emit(event_key::kRetry,
             {{"lane_id", lane_id}, {"command_id", id}, {"attempt", json::Value(uint64_t{next})}});
    command.attempt = next;
    {
      // Counted before the slot goes: the loop never parks while a retry is on its way.
      auto state = co_await ctx.lane->mu.lock();
      ++ctx.lane->state.delayed;
    }
    rt::spawn(requeue_after(std::move(command), ctx.lane, delay));
    co_await release_slot(ctx.lane);
    co_return;
  }

  if (ctx.lane->storage) (void)co_await ctx.lane->storage->remove_command(id);
  const LaneError& error = outcome.error();
  const std::string text = error.to_string();
  const bool timed_out = error.kind() == LaneError::Kind::Timeout;
  if (ctx.dead_letters) {
    DeadLetter letter{id, type, lane_id, text, command.attempt + 1, ctx.clock->now_utc()};
    co_await ctx.dead_letters->add(std::move(letter));
    ctx.emit(event_key::kDeadLettered,
             {{"lane_id", lane_id}, {"command_id", id}, {"command_type", type}});
  }
  ctx.emit(timed_out ? event_key::kTimeout : event_key::kFailed,
           {{"lane_id", lane_id}, {"command_id", id}, {"error", text}});
  if (command.result_sender) (void)command.result_sender->send(std::move(outcome));
  co_await release_slot(ctx.lane);
}

enum class Pass { Started, Waiting, Idle };

// Whether a cycle over the lane as it stands emits "queue.lane.pressure" (reaching the
// threshold) or "queue.lane.idle" (emptied while under pressure); the cycle then flips the flag.
bool reports_pressure(const LaneState& s) {
  if (!s.pressure_threshold) return false;
  if (s.pending.size() >= *s.pressure_threshold && !s.under_pressure) return true;
  return s.pending.empty() && s.under_pressure;
}

rt::Task<Pass> pass(std::shared_ptr<LaneQueue> queue);

// Cycles every 10 ms while there is work; with nothing queued, nothing delayed and no pressure
// event due, the loop parks until a submit wakes it, so an idle queue costs no timer.
rt::Task<void> run(std::weak_ptr<LaneQueue> weak, rt::mpsc::Receiver<bool> wake) {
  LoopCount count;
  for (;;) {
    Pass p = Pass::Waiting;
    {
      std::shared_ptr<LaneQueue> queue = weak.lock();
      if (!queue) co_return;
      p = co_await pass(std::move(queue));
    }
    if (p == Pass::Idle) {
      if (!co_await wake.recv()) co_return;
    } else {
      co_await rt::sleep(kCyclePause);
    }
  }
}

}  // namespace

// Uncontended locks, the common case, are taken without suspending.
#define OVRIN_LANE_LOCK(guard, mutex)                            \
  std::optional<rt::AsyncMutex::Guard> guard = (mutex).try_lock(); \
  if (!guard) guard.emplace(co_await (mutex).lock())

rt::Task<bool> cycle(std::shared_ptr<LaneQueue> queue) {
  co_return co_await pass(std::move(queue)) == Pass::Started;
}

namespace {

rt::Task<Pass> pass(std::shared_ptr<LaneQueue> queue) {
  OVRIN_LANE_LOCK(map, queue->lanes_mu);
  const time::Clock& clock = *queue->clock;

  // One visit per lane for pressure and for whether anything can start; an idle queue, the
  // common case, stops there without building the order.
  bool any_ready = false;
  bool idle = true;
  for (const auto& [id, lane] : queue->lanes) {
    const char* event = nullptr;
    {
      OVRIN_LANE_LOCK(state, lane->mu);
      LaneState& s = lane->state;
      if (reports_pressure(s)) {
        s.under_pressure = !s.under_pressure;
        event = s.under_pressure ? event_key::kPressure : event_key::kIdle;
      }
      if (!s.pending.empty() && s.active < s.max_concurrency) any_ready = true;
      // A running attempt may still queue a retry, so only a lane with nothing running is idle;
      // nor is one whose next cycle reports pressure or its end (a threshold of 0 does in every
      // cycle).
      if (!s.pending.empty() || s.active > 0 || s.delayed > 0 || reports_pressure(s)) {
        idle = false;
      }
    }
    if (event) queue->emitter->emit(LaneEvent::create(event, {{"lane_id", id}}, clock));
  }
  if (!any_ready) co_return idle ? Pass::Idle : Pass::Waiting;

  std::vector<std::pair<uint8_t, LaneHandle>> order;
  order.reserve(queue->lanes.size());
  const time::UtcTime now = clock.now_utc();
  for (const auto& [id, lane] : queue->lanes) {
    OVRIN_LANE_LOCK(state, lane->mu);
    uint8_t priority = lane->state.priority;
    if (lane->priority_boost && !lane->state.pending.empty()) {
      priority = lane->priority_boost->effective_priority(
          priority, lane->state.pending.front().created_at, now);
    }
    order.emplace_back(priority, lane);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [priority, lane] : order) {
    std::optional<QueuedCommand> taken;
    {
      OVRIN_LANE_LOCK(state, lane->mu);
      LaneState& s = lane->state;
      // A permit is asked for only when a command could start, so an idle lane keeps its burst.
      if (s.pending.empty() || s.active >= s.max_concurrency) continue;
      if (lane->rate_limiter && !lane->rate_limiter->try_acquire(clock.now_steady())) continue;
      ++s.active;
      taken.emplace(std::move(s.pending.front()));
      s.pending.pop_front();
    }
    queue->emitter->emit(LaneEvent::create(event_key::kStarted,
                                           {{"lane_id", taken->lane_id},
                                            {"command_id", taken->id},
                                            {"command_type", taken->command_type}},
                                           clock));
    AttemptContext ctx{lane, queue->emitter, queue->dead_letter_queue, queue->clock};
    rt::spawn(execute_with_retry(std::move(*taken), std::move(ctx)));
    co_return Pass::Started;
  }
  co_return Pass::Waiting;
}

}  // namespace

#undef OVRIN_LANE_LOCK

void spawn_run(const std::shared_ptr<LaneQueue>& queue) {
  rt::mpsc::Receiver<bool> wake = std::move(*queue->wake_rx);
  queue->wake_rx.reset();
  rt::spawn(run(std::weak_ptr<LaneQueue>(queue), std::move(wake)));
}

std::size_t running_loops() { return g_running_loops.load(); }

}  // namespace ovrin::lane::scheduler
