// The lane manager: named lanes with a base priority, a concurrency limit, a time limit and a
// retry policy per attempt, and optionally a rate limit, a priority boost and a pressure
// threshold; commands wait first-in-first-out in their lane until the scheduler starts them
// (scheduler.hpp). Lock order: the lane map's mutex before a lane's own mutex. Every shared part
// may be used from any runtime thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lane/boost.hpp"
#include "lane/dead_letter.hpp"
#include "lane/error.hpp"
#include "lane/events.hpp"
#include "lane/metrics.hpp"
#include "lane/rate_limiter.hpp"
#include "lane/storage.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "platform/time/clock.hpp"

namespace ovrin::lane {

struct RetryPolicy {
  time::Duration initial_delay{};
  time::Duration max_delay{};
  double multiplier = 1.0;
  uint32_t max_retries = 0;

  bool operator==(const RetryPolicy&) const = default;

  // The wait before retry `n` (from 1): initial_delay in whole milliseconds times
  // multiplier^(n-1), cut to whole milliseconds, at most max_delay; zero for n 0 or no retries.
  time::Duration delay_for_attempt(uint32_t n) const;
};

struct LaneConfig {
  explicit LaneConfig(std::size_t max_concurrency) : max_concurrency(max_concurrency) {}

  LaneConfig with_retry_policy(RetryPolicy p) && {
    retry_policy = p;
    return std::move(*this);
  }
  LaneConfig with_timeout(time::Duration d) && {
    timeout = d;
    return std::move(*this);
  }
  LaneConfig with_rate_limit(LaneRateLimit r) && {
    rate_limit = r;
    return std::move(*this);
  }
  LaneConfig with_pressure_threshold(std::size_t n) && {
    pressure_threshold = n;
    return std::move(*this);
  }
  LaneConfig with_priority_boost(PriorityBoost b) && {
    priority_boost = std::move(b);
    return std::move(*this);
  }

  std::optional<std::size_t> pressure_threshold;
  std::optional<PriorityBoost> priority_boost;
  RetryPolicy retry_policy;  // never retries unless set
  std::optional<time::Duration> timeout;
  std::optional<LaneRateLimit> rate_limit;
  std::size_t max_concurrency;
};

using LaneOutcome = Result<json::Value, LaneError>;

// A unit of work. `execute` is called once per attempt and must start the work afresh; the
// command is shared by the scheduler's tasks, so it must be safe to use from any thread.
class QueueCommand {
 public:
  virtual ~QueueCommand() = default;
  virtual rt::Task<LaneOutcome> execute() = 0;
  virtual std::string command_type() const = 0;
  // False for work that must not run twice: such a command gets no retries on any lane.
  virtual bool retryable() const { return true; }
};

struct QueuedCommand {
  std::optional<rt::oneshot::Sender<LaneOutcome>> result_sender;
  std::string id;
  std::string lane_id;
  std::string command_type;
  RetryPolicy retry_policy;
  std::optional<time::Duration> timeout;
  std::shared_ptr<QueueCommand> command;
  time::UtcTime created_at{};
  uint32_t attempt = 0;
};

struct LaneState {
  std::optional<std::size_t> pressure_threshold;
  RetryPolicy retry_policy;
  std::optional<time::Duration> timeout;
  std::size_t max_concurrency = 0;
  std::deque<QueuedCommand> pending;
  std::size_t active = 0;
  std::size_t delayed = 0;  // retries waiting out their delay, to be queued again
  bool under_pressure = false;
  uint8_t priority = 0;
};

struct Lane {
  std::string id;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::optional<PriorityBoost> priority_boost;
  rt::AsyncMutex mu;
  LaneState state;  // guarded by mu
  StorageHandle storage;
};

using LaneHandle = std::shared_ptr<Lane>;

// The shared core of one manager. The scheduler holds it weakly, so it ends with the manager.
struct LaneQueue {
  LaneQueue() {
    auto [tx, rx] = rt::mpsc::channel<bool>(1);
    wake_tx.emplace(std::move(tx));
    wake_rx.emplace(std::move(rx));
  }
  // Rouses a scheduler parked on an idle queue; dropping the queue closes it, ending the loop.
  std::optional<rt::mpsc::Sender<bool>> wake_tx;
  std::optional<rt::mpsc::Receiver<bool>> wake_rx;  // taken by the loop when it starts
  void wake() const { (void)wake_tx->try_send(true); }

  rt::AsyncMutex lanes_mu;
  std::map<std::string, LaneHandle> lanes;  // guarded by lanes_mu
  std::shared_ptr<EventEmitter> emitter;
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  DeadLetterHandle dead_letter_queue;
  MetricsHandle metrics;
  std::shared_ptr<const time::Clock> clock;
  std::atomic<bool> scheduler_started{false};
};

struct LaneStats {
  std::size_t pending = 0;
  std::size_t active = 0;
  std::size_t max_concurrency = 0;
  bool operator==(const LaneStats&) const = default;
};

struct QueueStats {
  std::map<std::string, LaneStats> lanes;
  std::size_t total_pending = 0;
  std::size_t total_active = 0;
  std::size_t dead_letters = 0;
};

class LaneManager {
 public:
  explicit LaneManager(std::shared_ptr<LaneQueue> queue, StorageHandle storage, AlertHandle alerts)
      : queue_(std::move(queue)), storage_(std::move(storage)), alerts_(std::move(alerts)) {}

  // Queues the command at the back of its lane and gives the receiver of its one outcome. Its
  // stored record, when the lane has storage, is written before any lane lock is taken.
  rt::Task<Result<rt::oneshot::Receiver<LaneOutcome>, LaneError>> submit(
      std::string lane_id, std::unique_ptr<QueueCommand> command);

  // Starts the scheduler loop as a task of its own; a second call starts nothing.
  void start();

  bool is_shutting_down() const { return queue_->shutdown->load(); }
  // From now on submissions are refused; queued and running commands go on.
  void begin_shutdown() { queue_->shutdown->store(true); }

  rt::Task<QueueStats> stats();
  // The dead-letter queue's letters, oldest first; empty without one.
  rt::Task<std::vector<DeadLetter>> dead_letters();

  const std::shared_ptr<LaneQueue>& queue() const { return queue_; }
  const StorageHandle& storage() const { return storage_; }
  const AlertHandle& alerts() const { return alerts_; }

 private:
  std::shared_ptr<LaneQueue> queue_;
  StorageHandle storage_;
  AlertHandle alerts_;
};

class LaneManagerBuilder {
 public:
  explicit LaneManagerBuilder(std::shared_ptr<EventEmitter> emitter)
      : emitter_(std::move(emitter)) {}

  LaneManagerBuilder& with_lane(std::string id, LaneConfig config, uint8_t priority);
  LaneManagerBuilder& with_dlq(std::size_t max_size);
  LaneManagerBuilder& with_metrics(MetricsHandle metrics);
  LaneManagerBuilder& with_alerts(AlertHandle alerts);
  LaneManagerBuilder& with_storage(StorageHandle storage);
  // The clock of submission times, boosts and rate limits; the system clock by default.
  LaneManagerBuilder& with_clock(std::shared_ptr<const time::Clock> clock);

  rt::Task<std::shared_ptr<LaneManager>> build();

 private:
  std::shared_ptr<EventEmitter> emitter_;
  std::map<std::string, std::pair<LaneConfig, uint8_t>> lanes_;
  std::optional<std::size_t> dlq_size_;
  StorageHandle storage_;
  MetricsHandle metrics_;
  AlertHandle alerts_;
  std::shared_ptr<const time::Clock> clock_;
};

}  // namespace ovrin::lane
