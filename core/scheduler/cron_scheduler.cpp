/*
 * Keeps timed prompts for a session and hands them to one consumer; the scheduler handle and the
 * fire receiver share one CronState under a single mutex. schedule adds a task with a random
 * 8-character id and a due time of its interval plus a per-id jitter. tick, run each second by a
 * coroutine that holds the scheduler only weakly, moves due tasks' prompts into the fired queue,
 * and drain takes them out. A task with an undrained fire is not queued again, and one-shot or
 * over-age tasks are dropped at their due time. Free functions parse and format interval text such
 * as "5m".
 */
#include "core/scheduler/cron_scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>

#include "platform/base/uuid.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {
namespace {

using Instant = time::SteadyTime;

// One scheduled prompt, kept in CronState::tasks under its id and changed with the mutex held.
struct TaskEntry {
  std::string prompt;
  uint64_t interval_secs = 0;
  Instant created_at{};
  Instant next_fire{};
  // Counts each due time reached while no fire was waiting, even when the receiver is closed and
  // nothing is queued.
  uint64_t fire_count = 0;
  bool recurring = true;
  bool waiting = false;  // its last pair is not drained yet
};

// `from` + `secs`, saturating at the clock's last instant.
Instant add_secs(Instant from, uint64_t secs) {
  using Rep = Instant::duration::rep;
  // Ticks left before the clock's last instant; the check compares whole seconds of room, so secs
  // is never multiplied up to ticks when that could overflow.
  const Rep room = Instant::max().time_since_epoch().count() - from.time_since_epoch().count();
  constexpr uint64_t kPerSec = std::chrono::duration_cast<Instant::duration>(
                                   std::chrono::seconds(1)).count();
  // Example: with 10.5 s of room, room / kPerSec is 10, so secs of 10 or more gives max and 9 adds
  // normally.
  if (secs >= static_cast<uint64_t>(room) / kPerSec) return Instant::max();
  return from + std::chrono::duration_cast<Instant::duration>(
                    std::chrono::seconds(static_cast<int64_t>(secs)));
}

// Now plus interval plus the id's jitter, each addition saturating; a fixed id gets the same
// jitter every time, so one task's firings stay evenly spaced while different ids spread apart.
Instant due_after(Instant now, std::string_view id, uint64_t interval_secs) {
  return add_secs(add_secs(now, interval_secs), CronScheduler::jitter_secs(id, interval_secs));
}

uint64_t rotl(uint64_t x, int b) { return std::rotl(x, b); }

void sipround(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// Reads n bytes (at most 8) little-endian into the low end of the result; used for whole blocks
// and for the 0-7 byte tail.
uint64_t load_le(const unsigned char* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// Shared by the scheduler and the receiver through shared_ptr, so either may outlive the other.
struct CronState {
  std::mutex mu;
  // std::less<> lets cancel look up a string_view id without building a string.
  std::map<std::string, TaskEntry, std::less<>> tasks;  // guarded by mu
  std::deque<ScheduledFire> fired;                  // guarded by mu
  bool receiver_open = true;                        // guarded by mu
  // No task is due before this (cancelled tasks may leave it early); guarded by mu. Lets an idle
  // tick return without walking the tasks.
  Instant earliest = Instant::max();
  // Set once in create and only read afterwards.
  std::shared_ptr<const time::Clock> clock;
  // Whether the ticker runs, or is to start with the first task scheduled.
  enum class Ticker { Off, Wanted, Running };
  Ticker ticker = Ticker::Off;  // guarded by mu
};

// Closes the state this receiver held before taking the other's, so the old scheduler stops
// queuing fires for it.
ScheduledFireReceiver& ScheduledFireReceiver::operator=(ScheduledFireReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ScheduledFireReceiver::~ScheduledFireReceiver() { close(); }

// After closing, tick still counts fires but queues none; clearing waiting keeps fire_count
// counting instead of stalling on fires nobody will drain.
void ScheduledFireReceiver::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_open = false;
  state_->fired.clear();
  for (auto& [id, task] : state_->tasks) task.waiting = false;
}

// Returns the queued fires oldest first and clears each task's waiting flag so it may fire at its
// next due time; fires of cancelled tasks are still returned.
std::vector<ScheduledFire> ScheduledFireReceiver::drain() {
  std::vector<ScheduledFire> out;
  if (!state_) return out;
  std::lock_guard lock(state_->mu);
  out.reserve(state_->fired.size());
  for (ScheduledFire& f : state_->fired) {
    auto it = state_->tasks.find(f.task_id);
    if (it != state_->tasks.end()) it->second.waiting = false;
    out.push_back(std::move(f));
  }
  state_->fired.clear();
  return out;
}

// A SipHash-style hash with one round per 8-byte block and three finishing rounds; jitter_secs
// depends on its exact output, so any change moves every task's due times.
uint64_t siphash13(std::string_view bytes) {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // The length rounded down to a multiple of 8; the remaining 0-7 bytes go into the final block.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le(p + i, 8);
    v3 ^= m;
    sipround(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final block carries the length's low byte in its top byte and the leftover bytes below it.
  const uint64_t b = (static_cast<uint64_t>(bytes.size()) << 56) |
                     load_le(p + whole, bytes.size() - whole);
  v3 ^= b;
  sipround(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sipround(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// h % 1000 is 0-999, so fraction stays below 0.1 and the jitter below a tenth of the interval,
// then is capped at kMaxJitterSecs. Example: interval 600 and h % 1000 = 250 give 0.025 * 600 = 15
// s.
uint64_t CronScheduler::jitter_secs(std::string_view id, uint64_t interval_secs) {
  std::string bytes(id);
  bytes.push_back('\xFF');  // the end marker a hashed text carries
  const uint64_t h = siphash13(bytes);
  const double fraction = static_cast<double>(h % 1000) / 10000.0;
  const double j = fraction * static_cast<double>(interval_secs);
  // Keeps the double-to-integer cast inside the uint64 range; anything that large ends at the cap
  // anyway.
  const uint64_t whole = j >= 1.8e19 ? std::numeric_limits<uint64_t>::max()
                                     : static_cast<uint64_t>(j);
  return std::min(whole, kMaxJitterSecs);
}

// A null clock falls back to the system clock; no ticker starts here, only through start_ticker or
// schedule.
std::pair<CronSchedulerHandle, ScheduledFireReceiver> CronScheduler::create(
    std::shared_ptr<const time::Clock> clock) {
  auto state = std::make_shared<CronState>();
  state->clock = clock ? std::move(clock) : time::SystemClock::shared();
  CronSchedulerHandle scheduler(new CronScheduler(state));
  return {std::move(scheduler), ScheduledFireReceiver(state)};
}

Result<std::string, std::string> CronScheduler::schedule(std::string prompt,
                                                         uint64_t interval_secs, bool recurring) {
  std::unique_lock lock(state_->mu);
  // The limit counts stored tasks, not fires; the message tells the user how to free a place.
  if (state_->tasks.size() >= kMaxScheduledTasks) {
    return unexpected(fmt::format(
        "maximum of {} scheduled tasks reached; cancel one with /cron-cancel", kMaxScheduledTasks));
  }
  std::string id;
  do {
    // The id is the first 8 characters of a random UUID, drawn again on a clash.
    id = uuid_v4().substr(0, 8);
  } while (state_->tasks.contains(id));  // a new task never replaces another
  const Instant now = state_->clock->now_steady();
  TaskEntry task;
  task.prompt = std::move(prompt);
  task.interval_secs = interval_secs;
  task.created_at = now;
  task.next_fire = due_after(now, id, interval_secs);
  task.recurring = recurring;
  // Lowering earliest makes the next tick walk the tasks in time for the new one.
  state_->earliest = std::min(state_->earliest, task.next_fire);
  state_->tasks.emplace(id, std::move(task));
  // A ticker asked for while no task existed starts with this first task.
  if (state_->ticker == CronState::Ticker::Wanted) {
    state_->ticker = CronState::Ticker::Running;
    lock.unlock();  // the ticker's first check takes the lock
    start(shared_from_this());
  }
  return id;
}

// Acts only from the Off state, so repeated calls do nothing. With no tasks it records Wanted so
// schedule starts the ticker later; otherwise it starts one now, outside the lock.
void CronScheduler::start_ticker() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->ticker != CronState::Ticker::Off) return;
    if (state_->tasks.empty()) {
      state_->ticker = CronState::Ticker::Wanted;
      return;
    }
    state_->ticker = CronState::Ticker::Running;
  }
  start(shared_from_this());
}

// Reports whole seconds until the next due time, truncated, and 0 for tasks already due but not
// yet ticked.
std::vector<ScheduledTaskInfo> CronScheduler::list() const {
  std::lock_guard lock(state_->mu);
  const Instant now = state_->clock->now_steady();
  std::vector<ScheduledTaskInfo> out;
  out.reserve(state_->tasks.size());
  for (const auto& [id, task] : state_->tasks) {
    uint64_t in_secs = 0;
    if (task.next_fire > now) {
      in_secs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(task.next_fire - now).count());
    }
    out.push_back({id, task.prompt, task.interval_secs, task.recurring, task.fire_count, in_secs});
  }
  return out;
}

// Leaves earliest as it is; a tick may then walk the tasks once early and recompute it.
bool CronScheduler::cancel(std::string_view id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->tasks.find(id);
  if (it == state_->tasks.end()) return false;
  state_->tasks.erase(it);
  return true;
}

// Returns at once before earliest; otherwise walks every task and rebuilds earliest from the tasks
// it keeps.
void CronScheduler::tick() {
  std::lock_guard lock(state_->mu);
  const Instant now = state_->clock->now_steady();
  if (now < state_->earliest) return;
  Instant earliest = Instant::max();
  for (auto it = state_->tasks.begin(); it != state_->tasks.end();) {
    TaskEntry& task = it->second;
    if (now < task.next_fire) {
      earliest = std::min(earliest, task.next_fire);
      ++it;
      continue;
    }
    // A task whose last fire is still undrained skips this fire, uncounted, but still gets a new
    // due time or is dropped below.
    if (!task.waiting) {
      ++task.fire_count;
      if (state_->receiver_open) {
        state_->fired.push_back({it->first, task.prompt});
        task.waiting = true;
      }
    }
    // Age counts from creation; a recurring task past kMaxTaskAgeSecs is dropped at its next due
    // time, after this last fire.
    const bool young = now - task.created_at < std::chrono::seconds(kMaxTaskAgeSecs);
    if (task.recurring && young) {
      task.next_fire = due_after(now, it->first, task.interval_secs);
      earliest = std::min(earliest, task.next_fire);
      ++it;
    } else {
      // One-shot tasks go at their first due time.
      it = state_->tasks.erase(it);
    }
  }
  // Stays at max when no task remains, so idle ticks return at once.
  state_->earliest = earliest;
}

namespace {

// Holds only a weak pointer between checks, so dropping the last handle ends the loop at its next
// check.
rt::Task<void> run_ticker(std::weak_ptr<CronScheduler> weak) {
  if (CronSchedulerHandle scheduler = weak.lock()) {
    scheduler->tick();  // the first check at once
  } else {
    co_return;
  }
  // Later checks fall on whole seconds of the clock, so the tickers of many sessions wake
  // together rather than one wake-up each.
  const auto now = rt::Clock::now();
  co_await rt::sleep_until(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1));
  rt::Interval every(std::chrono::seconds(1), rt::MissedTicks::Burst);
  while (true) {
    co_await every.tick();
    CronSchedulerHandle scheduler = weak.lock();
    if (!scheduler) co_return;
    scheduler->tick();
  }
}

}  // namespace

// schedule and start_ticker both discard the returned handle, so the ticker's end is governed only
// by the weak pointer.
rt::JoinHandle<void> CronScheduler::start(const CronSchedulerHandle& scheduler) {
  return rt::spawn(run_ticker(std::weak_ptr<CronScheduler>(scheduler)));
}

// Accepts digits with an optional leading '+' and one unit letter s, m, h or d, returning seconds:
// "90m" gives 5400, while "m", "+m", "1.5h", "-5s" and values past uint64 give nullopt.
std::optional<uint64_t> parse_interval(std::string_view token) {
  if (token.size() < 2) return std::nullopt;
  uint64_t unit = 0;
  switch (token.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  std::string_view count = token.substr(0, token.size() - 1);
  if (count.starts_with('+')) count.remove_prefix(1);
  if (count.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks that n * 10 + digit fits before computing it.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  // Rejects counts whose total seconds would overflow uint64.
  if (n > std::numeric_limits<uint64_t>::max() / unit) return std::nullopt;
  return n * unit;
}

// Two forms: "<interval> <prompt>", such as "5m check CI", and "<prompt> every <interval>", using
// the last " every " followed by a valid interval; otherwise the whole trimmed text is the prompt
// at the default interval.
std::pair<uint64_t, std::string> parse_loop_args(std::string_view text_in) {
  const std::string_view s = text::trim(text_in);
  if (auto split = text::split_at_first_whitespace(s)) {
    const std::string_view rest = text::trim(split->second);
    if (auto interval = parse_interval(split->first); interval && !rest.empty())
      return {*interval, std::string(rest)};
  }
  constexpr std::string_view kEvery = " every ";
  std::optional<std::pair<std::size_t, uint64_t>> last;
  for (std::size_t at = s.find(kEvery); at != std::string_view::npos;
       at = s.find(kEvery, at + 1)) {
    const std::vector<std::string_view> words = text::split_whitespace(s.substr(at + kEvery.size()));
    if (words.empty()) continue;
    // Only the first word after " every " is read, and words after the interval are dropped, so
    // "build every 10m now" gives 600 and "build".
    if (auto interval = parse_interval(words.front())) last.emplace(at, *interval);
  }
  if (last) {
    const std::string_view prompt = text::trim(s.substr(0, last->first));
    if (!prompt.empty()) return {last->second, std::string(prompt)};
  }
  return {kDefaultLoopIntervalSecs, std::string(s)};
}

// Whole days, hours and minutes, with seconds only when no larger unit shows: 90061 gives "1d 1h
// 1m" (the 1 s is dropped), 45 gives "45s" and 3600 gives "1h".
std::string format_interval(uint64_t secs) {
  if (secs == 0) return "now";
  std::vector<std::string> parts;
  if (secs >= 86400) parts.push_back(fmt::format("{}d", secs / 86400));
  if (secs % 86400 >= 3600) parts.push_back(fmt::format("{}h", secs % 86400 / 3600));
  if (secs % 3600 >= 60) parts.push_back(fmt::format("{}m", secs % 3600 / 60));
  if (secs % 60 != 0 && parts.empty()) parts.push_back(fmt::format("{}s", secs % 60));
  return fmt::format("{}", fmt::join(parts, " "));
}

}  // namespace ovrin::code
