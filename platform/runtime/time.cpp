#include "platform/runtime/time.hpp"

#include <map>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace ovrin::rt {
namespace {
// Saturates, so "sleep forever" written as Duration::max() does not overflow.
TimePoint deadline_after(Duration d) {
  TimePoint now = Clock::now();
  return d >= TimePoint::max() - now ? TimePoint::max() : now + d;
}

// One sleeping task: its deadline's entry in the book and the wait on it.
struct SleepEntry {
  std::mutex mu;
  bool due = false;  // under mu
  detail::WaitQueue waiters{mu};
  // Under the book's mutex.
  bool listed = false;
  std::multimap<TimePoint, std::shared_ptr<SleepEntry>>::iterator pos{};
};

// Every sleep and timeout of the process on one timer, set for the earliest deadline. A wait
// that ends early (a timeout whose operation won) only leaves the book: no timer is cancelled,
// so nothing is posted and no worker woken for it. The timer moves only when a deadline earlier
// than its own comes in; when it fires for an entry that has gone it finds nothing due and is
// set for the next. Thread-safe; built on first use and never destroyed.
class DeadlineBook {
 public:
  static DeadlineBook& get() {
    static DeadlineBook* book = new DeadlineBook();
    return *book;
  }

  void add(const std::shared_ptr<SleepEntry>& e, TimePoint at) {
    bool move_timer = false;
    {
      std::lock_guard lk(mu_);
      e->pos = entries_.emplace(at, e);
      e->listed = true;
      if (at != TimePoint::max() && (!wanted_ || at < *wanted_)) {
        wanted_ = at;
        move_timer = true;
      }
    }
    if (move_timer) asio::defer(strand_, [this] { set_timer(); });
  }

  void remove(SleepEntry& e) {
    std::lock_guard lk(mu_);
    if (!e.listed) return;
    entries_.erase(e.pos);
    e.listed = false;
  }

 private:
  DeadlineBook() : strand_(Runtime::get().make_strand()), timer_(strand_) {}

  // Strand only.
  void set_timer() {
    TimePoint at;
    {
      std::lock_guard lk(mu_);
      if (!wanted_) return;
      at = *wanted_;
    }
    if (waiting_ && timer_.expiry() == at) return;
    waiting_ = true;
    timer_.expires_at(at);  // a wait under way ends with operation_aborted
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      waiting_ = false;
      fire();
    });
  }

  // Strand only: resumes every sleeper that is due, then sets the timer for the next.
  void fire() {
    std::vector<detail::WaitQueue::Ptr> wake;
    const TimePoint now = Clock::now();
    {
      std::lock_guard lk(mu_);
      while (!entries_.empty() && entries_.begin()->first <= now) {
        std::shared_ptr<SleepEntry> e = std::move(entries_.begin()->second);
        entries_.erase(entries_.begin());
        e->listed = false;
        std::lock_guard ek(e->mu);
        e->due = true;
        e->waiters.take_all(wake);
      }
      wanted_.reset();
      if (!entries_.empty() && entries_.begin()->first != TimePoint::max()) {
        wanted_ = entries_.begin()->first;
      }
    }
    detail::WaitQueue::resume_all(wake);
    set_timer();
  }

  std::mutex mu_;
  std::multimap<TimePoint, std::shared_ptr<SleepEntry>> entries_;  // under mu_
  std::optional<TimePoint> wanted_;  // under mu_: the earliest deadline, unless it is max
  Strand strand_;
  asio::steady_timer timer_;  // strand only
  bool waiting_ = false;      // strand only
};

// Takes a sleeper out of the book however its wait ends.
struct SleepEntryRemoval {
  std::shared_ptr<SleepEntry> entry;
  ~SleepEntryRemoval() { DeadlineBook::get().remove(*entry); }
};

std::shared_ptr<SleepEntry> book_sleep(TimePoint deadline) {
  auto e = std::make_shared<SleepEntry>();
  DeadlineBook::get().add(e, deadline);
  return e;
}

}  // namespace

Duration saturating_millis(uint64_t ms) {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max());
  if (ms > static_cast<uint64_t>(kLongest.count())) return Duration::max();
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

Task<void> sleep(Duration d) { return sleep_until(deadline_after(d)); }

Task<void> sleep_until(TimePoint deadline) {
  SleepEntryRemoval removal{book_sleep(deadline)};
  SleepEntry* e = removal.entry.get();
  auto due = [e] { return e->due; };
  co_await e->waiters.wait(due);
}

namespace detail {
Task<bool> elapsed_after(Duration d) {
  SleepEntryRemoval removal{book_sleep(deadline_after(d))};
  SleepEntry* e = removal.entry.get();
  auto due = [e] { return e->due; };
  auto [ec] = co_await e->waiters.wait_or_aborted(due);
  co_return !ec;
}
}  // namespace detail

Task<Result<void, Cancelled>> sleep(Duration d, CancellationToken token) {
  return sleep_until(deadline_after(d), std::move(token));
}

Task<Result<void, Cancelled>> sleep_until(TimePoint deadline, CancellationToken token) {
  return until_cancelled(std::move(token), sleep_until(deadline));
}

Interval::Interval(Duration period, MissedTicks missed)
    : period_(period > Duration::zero() ? period : Duration(1)), missed_(missed) {}

TimePoint Interval::next_deadline() {
  TimePoint now = Clock::now();
  TimePoint due = next_ ? *next_ : now;
  if (missed_ == MissedTicks::Skip && due < now) due += ((now - due) / period_) * period_;
  next_ = due + period_;
  return due;
}

Task<TimePoint> Interval::tick() {
  const TimePoint due = next_deadline();
  co_await sleep_until(due);
  co_return due;
}

Task<Result<TimePoint, Cancelled>> Interval::tick(CancellationToken token) {
  const TimePoint due = next_deadline();
  if (auto slept = co_await sleep_until(due, std::move(token)); !slept) {
    co_return unexpected(slept.error());
  }
  co_return due;
}

}  // namespace ovrin::rt
