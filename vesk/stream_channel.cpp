/*
 * Carries requests and notifications over any MessageWriter and matches replies to requests by id.
 * Writes take the writer's lock, and a write that stops part way marks the writer broken, so later
 * messages fail with connection closed. PendingReplies maps each waiting id to a one-shot sender
 * and its deadline, with a queue of deadlines in the order added; one timer task per set sleeps to
 * the front deadline and fails due waiters with a timeout. request_over registers the id before
 * writing and then waits on the receiver. deliver, expire_due, remove and close take entries out
 * under the mutex and release or signal them outside it.
 */
#include "vesk/stream_channel.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "platform/runtime/spawn.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::vesk::detail {
namespace {

// Marks the writer broken unless the write it guards completed.
class WriteInProgress {
 public:
  explicit WriteInProgress(MessageWriter& w) : w_(w) {}
  // A write cut off by an error, a timeout or cancellation may leave part of a line on the stream,
  // after which the writer cannot be framed again.
  ~WriteInProgress() {
    if (!done_) w_.broken = true;
  }
  void done() { done_ = true; }

 private:
  MessageWriter& w_;
  bool done_ = false;
};

// Drops the pending entry however the request ends.
class PendingEntry {
 public:
  PendingEntry(std::shared_ptr<PendingReplies> p, std::string id)
      : p_(std::move(p)), id_(std::move(id)) {}
  // Runs on every exit from request_over, cancellation included; removing an id that is already
  // gone does nothing.
  ~PendingEntry() { p_->remove(id_); }

 private:
  std::shared_ptr<PendingReplies> p_;
  std::string id_;
};

// Sleeps until the next deadline of the set, as long as the set lives and has waiters.
rt::Task<void> keep_deadlines(std::weak_ptr<PendingReplies> weak, rt::TimePoint wake) {
  // Holds only a weak reference, so it never keeps the set alive; it stops when the set is gone or
  // expire_due reports no deadline left, and expire_due then clears timer_running_ so the next add
  // starts a new timer.
  for (;;) {
    co_await rt::sleep_until(wake);
    std::shared_ptr<PendingReplies> pending = weak.lock();
    if (!pending) co_return;
    std::optional<rt::TimePoint> next = pending->expire_due(rt::Clock::now());
    if (!next) co_return;
    wake = *next;
  }
}

// A write that the deadline cut short may end with an error of its own (its cancellation, or
// the socket closed under it) that comes back before the timeout does: past the deadline the
// write timed out, however it ended.
bool write_deadline_passed(rt::TimePoint deadline) { return rt::Clock::now() >= deadline; }

rt::Task<Result<void, VeskError>> locked_write(std::shared_ptr<MessageWriter> writer,
                                               std::string framed) {
  // Waits for the lock, then refuses if an earlier write broke the writer.
  auto guard = co_await writer->write_lock.lock();
  if (writer->broken) co_return unexpected(VeskError::connection_closed());
  WriteInProgress in_progress(*writer);
  auto written = co_await writer->write(std::move(framed));
  if (!written) co_return unexpected(std::move(written.error()));
  in_progress.done();
  co_return done();
}

// Writes one message by `deadline`. Under a free lock the bytes that fit go at once, and only a
// rest that must wait for the peer (or for the lock) runs a timer.
rt::Task<Result<void, VeskError>> write_by(std::shared_ptr<MessageWriter> writer,
                                           std::string text, rt::TimePoint deadline) {
  writer->frame(text);
  if (auto guard = writer->write_lock.try_lock()) {
    if (writer->broken) co_return unexpected(VeskError::connection_closed());
    WriteInProgress in_progress(*writer);
    auto n = writer->write_now(text);
    if (!n) co_return unexpected(std::move(n.error()));
    if (*n < text.size()) {
      text.erase(0, *n);
      // rest is empty when the timer fired first; otherwise it holds the write's own result.
      auto rest = co_await rt::timeout(deadline - rt::Clock::now(), writer->write(std::move(text)));
      // A write that failed once the deadline had passed reports a timeout, just like one the
      // timer stopped.
      if (!rest || (!*rest && write_deadline_passed(deadline))) {
        co_return unexpected(VeskError::timeout(kReplyTimeoutMs));
      }
      if (!*rest) co_return unexpected(std::move(rest->error()));
    }
    in_progress.done();
    co_return done();
  }
  // Another write holds the lock, so the wait for the lock and the write both run under the timer;
  // if the timer cuts the write short, WriteInProgress marks the writer broken.
  auto r = co_await rt::timeout(deadline - rt::Clock::now(),
                                locked_write(std::move(writer), std::move(text)));
  if (!r || (!*r && write_deadline_passed(deadline))) {
    co_return unexpected(VeskError::timeout(kReplyTimeoutMs));
  }
  co_return std::move(*r);
}

}  // namespace

// Uses the default deadline of now plus kReplyLimit.
std::optional<rt::oneshot::Receiver<ReplyOutcome>> PendingReplies::add(const std::string& id) {
  return add(id, rt::Clock::now() + kReplyLimit);
}

// Returns nullopt once the set is closed. Adding an id that is already waiting replaces its
// sender; the old one is destroyed after the lock is released, so its receiver sees the channel
// closed. Each add queues its deadline, and stale entries are skipped later by comparing
// deadlines.
std::optional<rt::oneshot::Receiver<ReplyOutcome>> PendingReplies::add(const std::string& id,
                                                                        rt::TimePoint deadline) {
  auto [tx, rx] = rt::oneshot::channel<ReplyOutcome>();
  std::optional<Waiter> replaced;
  bool start_timer = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    auto it = waiting_.find(id);
    if (it != waiting_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = Waiter{std::move(tx), deadline};
    } else {
      waiting_.emplace(id, Waiter{std::move(tx), deadline});
    }
    deadlines_.emplace_back(deadline, id);
    // A timer starts only when none is running and the set is owned by a shared_ptr;
    // weak_from_this is expired otherwise, and that set gets no timer.
    if (!timer_running_ && !weak_from_this().expired()) {
      timer_running_ = true;
      start_timer = true;
    }
  }
  // Spawned outside the lock; its first sleep ends at this add's deadline.
  if (start_timer) rt::spawn(keep_deadlines(weak_from_this(), deadline));
  return std::move(rx);
}

// Pops each queued deadline at or before now and fails a waiter only if its id still waits with
// that same deadline. Example: a due at t=10 and b due at t=20, with b already answered; at
// now=12, a fails, b's stale entry is dropped, and nullopt ends the timer.
std::optional<rt::TimePoint> PendingReplies::expire_due(rt::TimePoint now) {
  std::vector<rt::oneshot::Sender<ReplyOutcome>> due;
  std::optional<rt::TimePoint> next;
  {
    std::lock_guard lock(mu_);
    while (!deadlines_.empty() && deadlines_.front().first <= now) {
      auto& [deadline, id] = deadlines_.front();
      auto it = waiting_.find(id);
      if (it != waiting_.end() && it->second.deadline == deadline) {
        due.push_back(std::move(it->second.tx));
        waiting_.erase(it);
      }
      deadlines_.pop_front();
    }
    drop_deadlines_of_gone_waiters();
    // A closed set keeps no timer, even with deadlines left.
    if (closed_ || deadlines_.empty()) {
      timer_running_ = false;
    } else {
      next = deadlines_.front().first;
    }
  }
  // Timeouts are sent after the lock is released, so a woken waiter never runs while mu_ is held
  // here.
  for (auto& tx : due) (void)tx.send(unexpected(VeskError::timeout(kReplyTimeoutMs)));
  return next;
}

void PendingReplies::drop_deadlines_of_gone_waiters() {
  // Pops only from the front, until an entry still matches its waiter; stale entries deeper in the
  // queue stay until they reach the front.
  while (!deadlines_.empty()) {
    const auto& [deadline, id] = deadlines_.front();
    auto it = waiting_.find(id);
    if (it != waiting_.end() && it->second.deadline == deadline) return;
    deadlines_.pop_front();
  }
}

void PendingReplies::remove(const std::string& id) {
  // Declared before the lock, so the old sender is destroyed after the lock is released, and its
  // receiver sees the channel closed.
  std::optional<Waiter> gone;
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  gone.emplace(std::move(it->second));
  waiting_.erase(it);
  drop_deadlines_of_gone_waiters();
}

void PendingReplies::deliver(std::string_view text) {
  // Lines that are not UTF-8, that do not parse as a response, or whose id nobody waits for are
  // dropped, and the reader goes on.
  if (!text::is_valid_utf8(text)) return;
  auto response = read_response(text);
  if (!response) return;
  std::optional<rt::oneshot::Sender<ReplyOutcome>> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(response->id);
    if (it == waiting_.end()) return;
    waiter.emplace(std::move(it->second.tx));
    waiting_.erase(it);
    drop_deadlines_of_gone_waiters();
  }
  // The reader soon waits for more input: the waiter runs next on its thread, no thread woken.
  (void)waiter->send(std::move(*response));
}

void PendingReplies::close() {
  // The swapped-out waiters are destroyed after the lock is released; each receiver then fails,
  // and request_over reports that as connection closed.
  std::map<std::string, Waiter, std::less<>> gone;
  std::lock_guard lock(mu_);
  closed_ = true;
  gone.swap(waiting_);
}

bool PendingReplies::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t PendingReplies::size() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

rt::Task<Result<VeskResponse, VeskError>> request_over(std::shared_ptr<MessageWriter> writer,
                                                       std::shared_ptr<PendingReplies> pending,
                                                       VeskRequest request) {
  auto text = write_envelope(request);
  if (!text) co_return unexpected(VeskError::serialization(text.error()));
  // Checked before registering, so a broken writer fails at once instead of at the deadline.
  if (writer->broken) co_return unexpected(VeskError::connection_closed());
  // One deadline bounds both the write and the wait for the reply.
  const rt::TimePoint deadline = rt::Clock::now() + kReplyLimit;
  auto reply = pending->add(request.id, deadline);
  if (!reply) co_return unexpected(VeskError::connection_closed());
  PendingEntry entry(pending, request.id);
  auto written = co_await write_by(std::move(writer), std::move(*text), deadline);
  // On a failed write, PendingEntry still removes the id.
  if (!written) co_return unexpected(std::move(written.error()));
  // The set's timer ends the wait at the deadline.
  auto r = co_await reply->recv();
  // An empty recv means the sender was destroyed: the set was closed or another add replaced this
  // id.
  if (!r) co_return unexpected(VeskError::connection_closed());
  co_return std::move(*r);
}

rt::Task<Result<void, VeskError>> notify_over(std::shared_ptr<MessageWriter> writer,
                                              VeskNotification notification) {
  auto text = write_envelope(notification);
  if (!text) co_return unexpected(VeskError::serialization(text.error()));
  if (writer->broken) co_return unexpected(VeskError::connection_closed());
  // A notification has no reply, so the deadline bounds only the write.
  co_return co_await write_by(std::move(writer), std::move(*text), rt::Clock::now() + kReplyLimit);
}

}  // namespace ovrin::vesk::detail
