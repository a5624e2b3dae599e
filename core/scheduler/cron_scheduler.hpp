// Recurring prompts of one session: the scheduled tasks, a ticker that checks them once a
// second, and the fired (task id, prompt) pairs waiting for the session to run them after its
// next send. The scheduler is shared by the session and its scheduler commands; the ticker holds
// it weakly and ends within a period after the last handle goes. Thread-safe: one mutex guards
// the tasks and the waiting pairs, held only briefly and never across a suspension.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scheduler/scheduled_task_info.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/time/clock.hpp"

namespace ovrin::code {

inline constexpr std::size_t kMaxScheduledTasks = 50;
inline constexpr uint64_t kDefaultLoopIntervalSecs = 600;
inline constexpr uint64_t kMaxJitterSecs = 900;
inline constexpr uint64_t kMaxTaskAgeSecs = 259'200;  // 72 hours

// One firing: what the session sends.
struct ScheduledFire {
  std::string task_id;
  std::string prompt;
  bool operator==(const ScheduledFire&) const = default;
};

// SipHash-1-3 with both keys zero.
uint64_t siphash13(std::string_view bytes);

class CronScheduler;
struct CronState;
using CronSchedulerHandle = std::shared_ptr<CronScheduler>;

// The session's end of the fired pairs. Dropping it drops later firings (the tasks are still
// counted and re-armed).
class ScheduledFireReceiver {
 public:
  ScheduledFireReceiver() = default;
  ScheduledFireReceiver(ScheduledFireReceiver&&) noexcept = default;
  ScheduledFireReceiver& operator=(ScheduledFireReceiver&&) noexcept;
  ~ScheduledFireReceiver();

  // Every waiting pair in firing order, without waiting; their tasks may fire again.
  std::vector<ScheduledFire> drain();

 private:
  friend class CronScheduler;
  explicit ScheduledFireReceiver(std::shared_ptr<CronState> state) : state_(std::move(state)) {}
  void close();
  std::shared_ptr<CronState> state_;
};

class CronScheduler : public std::enable_shared_from_this<CronScheduler> {
 public:
  // A scheduler with no tasks on `clock`'s monotonic time, and its receiver.
  static std::pair<CronSchedulerHandle, ScheduledFireReceiver> create(
      std::shared_ptr<const time::Clock> clock = time::SystemClock::shared());

  // The new task's id (eight lower-case hex digits), or the limit message. Due after the
  // interval and the id's jitter; a deadline beyond the clock's range never comes.
  Result<std::string, std::string> schedule(std::string prompt, uint64_t interval_secs,
                                            bool recurring = true);
  // Sorted by id.
  std::vector<ScheduledTaskInfo> list() const;
  // True when a task of exactly this id was removed.
  bool cancel(std::string_view id);

  // One check of the tasks at the clock's now: each due task fires (one pair waits per task at
  // most: a task whose pair is still waiting is only re-armed), then is re-armed, or retired
  // when it is not recurring or 72 hours old.
  void tick();

  // Spawns the ticker (first check at once, then every second) and returns at once.
  static rt::JoinHandle<void> start(const CronSchedulerHandle& scheduler);
  // Keeps a ticker from now on: one is spawned at once when a task exists, else by the first
  // schedule(), so a scheduler that never holds a task keeps no timer. Later calls do nothing.
  void start_ticker();

  // A fixed delay per task, a fraction (below a tenth) of the interval by the id's hash, at
  // most 900 s.
  static uint64_t jitter_secs(std::string_view id, uint64_t interval_secs);

 private:
  explicit CronScheduler(std::shared_ptr<CronState> state) : state_(std::move(state)) {}
  std::shared_ptr<CronState> state_;
};

// "5m", "+2h", "0s": digits (an optional "+" first) and one of s, m, h, d; nothing else. None
// when malformed or beyond 64 bits of seconds.
std::optional<uint64_t> parse_interval(std::string_view token);

// The interval and prompt of "/loop" arguments: a leading interval token, else the last
// " every <interval>" with a prompt before it, else the default of ten minutes.
std::pair<uint64_t, std::string> parse_loop_args(std::string_view text);

// "now", "30s", "1h 1m", "1d 1h 1m": odd seconds shown only below a minute.
std::string format_interval(uint64_t secs);

}  // namespace ovrin::code
