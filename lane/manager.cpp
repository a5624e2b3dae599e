/*
 * Implements the retry delay, the manager's submission, start, statistics and dead-letter listing,
 * and the builder that assembles a LaneQueue from lane configurations. submit finds the lane under
 * the map mutex and copies its retry policy and time limit under the lane mutex. It then
 * optionally saves a stored record and appends the command to the lane's pending deque. Finally it
 * wakes the scheduler and emits a submitted event. The builder gives each lane a copy of the
 * shared storage and a rate limiter started at the clock's current steady time.
 */
#include "lane/manager.hpp"

#include <cmath>
#include <limits>

#include "lane/scheduler.hpp"
#include "platform/base/uuid.hpp"
#include "platform/log/log.hpp"

namespace ovrin::lane {

time::Duration RetryPolicy::delay_for_attempt(uint32_t n) const {
  if (n == 0 || max_retries == 0) return time::Duration::zero();
  const auto initial_ms = std::chrono::duration_cast<std::chrono::milliseconds>(initial_delay);
  // For an initial delay of 100 ms, multiplier 2 and n 3, the product is 100 × 2^2 = 400.
  const double product = static_cast<double>(initial_ms.count()) *
                         std::pow(multiplier, static_cast<double>(n) - 1.0);
  uint64_t ms = 0;
  // The literal rounds to 2^64 as a double, so any product at or above it, including infinity,
  // saturates. A NaN product fails both tests and leaves 0.
  if (product >= 18446744073709551615.0) {
    ms = std::numeric_limits<uint64_t>::max();
  } else if (product > 0) {
    ms = static_cast<uint64_t>(product);
  }
  const auto cap_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(max_delay).count());
  // Compared in milliseconds, so a huge product never overflows the nanosecond duration.
  if (ms >= cap_ms) return max_delay;
  return std::chrono::milliseconds(ms);
}

rt::Task<Result<rt::oneshot::Receiver<LaneOutcome>, LaneError>> LaneManager::submit(
    std::string lane_id, std::unique_ptr<QueueCommand> command) {
  // The local copy keeps the queue alive across every suspension of this coroutine.
  const std::shared_ptr<LaneQueue> q = queue_;
  if (q->shutdown->load()) co_return unexpected(LaneError::shutdown_in_progress());
  LaneHandle lane;
  {
    auto map = co_await q->lanes_mu.lock();
    auto it = q->lanes.find(lane_id);
    if (it == q->lanes.end()) co_return unexpected(LaneError::lane_not_found(lane_id));
    // The handle is copied out so the map mutex is released before the lane mutex is taken.
    lane = it->second;
  }
  auto [tx, rx] = rt::oneshot::channel<LaneOutcome>();
  QueuedCommand queued;
  {
    auto state = co_await lane->mu.lock();
    queued.retry_policy = lane->state.retry_policy;
    queued.timeout = lane->state.timeout;
  }
  // A zero max_retries makes delay_for_attempt return zero and gives the command no retries.
  if (!command->retryable()) queued.retry_policy.max_retries = 0;
  queued.result_sender.emplace(std::move(tx));
  queued.id = uuid_v4();
  queued.lane_id = lane->id;
  queued.command_type = command->command_type();
  queued.created_at = q->clock->now_utc();
  queued.command = std::shared_ptr<QueueCommand>(std::move(command));
  if (lane->storage) {
    StoredCommand stored;
    stored.id = queued.id;
    stored.command_type = queued.command_type;
    stored.lane_id = lane->id;
    // The stored record carries an empty JSON object as its payload. Its save result is discarded,
    // so submission goes on whatever the storage returns.
    stored.payload = json::Value::object();
    stored.created_at = q->clock->now_utc();
    (void)co_await lane->storage->save_command(std::move(stored));
  }
  {
    auto state = co_await lane->mu.lock();
    lane->state.pending.push_back(std::move(queued));
  }
  // Woken after the push so the scheduler finds the command. try_send into the one-slot channel
  // fails quietly when a wake is already pending.
  q->wake();
  q->emitter->emit(LaneEvent::create(event_key::kSubmitted, {{"lane_id", json::Value(lane_id)}},
                                     *q->clock));
  co_return std::move(rx);
}

void LaneManager::start() {
  // exchange returns the previous flag, so only the first caller spawns the loop.
  if (queue_->scheduler_started.exchange(true)) return;
  OVRIN_INFO("ovrin_lane::manager", "Starting queue scheduler");
  scheduler::spawn_run(queue_);
}

rt::Task<QueueStats> LaneManager::stats() {
  const std::shared_ptr<LaneQueue> q = queue_;
  QueueStats out;
  {
    auto map = co_await q->lanes_mu.lock();
    for (const auto& [id, lane] : q->lanes) {
      // The lane mutex is taken while the map mutex is held, in the documented lock order.
      auto state = co_await lane->mu.lock();
      out.lanes[id] = {lane->state.pending.size(), lane->state.active,
                       lane->state.max_concurrency};
    }
  }
  // The totals are summed from the copied per-lane stats after every lock is released.
  for (const auto& [id, s] : out.lanes) {
    out.total_pending += s.pending;
    out.total_active += s.active;
  }
  // Without a dead-letter queue the count stays 0.
  if (q->dead_letter_queue) out.dead_letters = co_await q->dead_letter_queue->len();
  co_return out;
}

rt::Task<std::vector<DeadLetter>> LaneManager::dead_letters() {
  const DeadLetterHandle dlq = queue_->dead_letter_queue;
  if (!dlq) co_return std::vector<DeadLetter>{};
  co_return co_await dlq->list();
}

LaneManagerBuilder& LaneManagerBuilder::with_lane(std::string id, LaneConfig config,
                                                  uint8_t priority) {
  // Adding the same id again replaces its earlier configuration and priority.
  lanes_.insert_or_assign(std::move(id), std::make_pair(std::move(config), priority));
  return *this;
}

LaneManagerBuilder& LaneManagerBuilder::with_dlq(std::size_t max_size) {
  dlq_size_ = max_size;
  return *this;
}

LaneManagerBuilder& LaneManagerBuilder::with_metrics(MetricsHandle metrics) {
  metrics_ = std::move(metrics);
  return *this;
}

LaneManagerBuilder& LaneManagerBuilder::with_alerts(AlertHandle alerts) {
  alerts_ = std::move(alerts);
  return *this;
}

LaneManagerBuilder& LaneManagerBuilder::with_storage(StorageHandle storage) {
  storage_ = std::move(storage);
  return *this;
}

LaneManagerBuilder& LaneManagerBuilder::with_clock(std::shared_ptr<const time::Clock> clock) {
  clock_ = std::move(clock);
  return *this;
}

rt::Task<std::shared_ptr<LaneManager>> LaneManagerBuilder::build() {
  auto q = std::make_shared<LaneQueue>();
  q->emitter = emitter_;
  // Without with_dlq no dead-letter queue exists, and dead_letters() returns an empty list.
  if (dlq_size_) q->dead_letter_queue = std::make_shared<DeadLetterQueue>(*dlq_size_);
  q->metrics = metrics_;
  q->clock = clock_ ? clock_ : time::SystemClock::shared();
  for (auto& [id, entry] : lanes_) {
    auto& [config, priority] = entry;
    auto lane = std::make_shared<Lane>();
    lane->id = id;
    if (config.rate_limit) {
      lane->rate_limiter = std::make_shared<RateLimiter>(*config.rate_limit, q->clock->now_steady());
    }
    lane->priority_boost = config.priority_boost;
    lane->state.pressure_threshold = config.pressure_threshold;
    lane->state.retry_policy = config.retry_policy;
    lane->state.timeout = config.timeout;
    lane->state.max_concurrency = config.max_concurrency;
    lane->state.priority = priority;
    lane->storage = storage_;
    // The map mutex is taken per lane.
    auto map = co_await q->lanes_mu.lock();
    q->lanes.insert_or_assign(id, std::move(lane));
  }
  co_return std::make_shared<LaneManager>(std::move(q), storage_, alerts_);
}

}  // namespace ovrin::lane
