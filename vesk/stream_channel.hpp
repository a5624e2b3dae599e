// The parts that the stdio and WebSocket transports share: the replies awaited by id, and the
// request and notification steps over one ordered message writer. Internal to the library.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"
#include "vesk/error.hpp"
#include "vesk/messages.hpp"

namespace ovrin::vesk::detail {

// A reply, or why none came in time.
using ReplyOutcome = Result<VeskResponse, VeskError>;

// Requests waiting for their reply, by request id, each until its deadline: one timer task
// per set (started by the first registration of a set owned by a shared_ptr) ends every
// waiter whose deadline passed with "Timeout after 10000ms", so a request needs no timer of
// its own. Shared by the senders and the one reader; the lock is never held across a
// suspension.
class PendingReplies : public std::enable_shared_from_this<PendingReplies> {
 public:
  // Registers `id` until `deadline`, replacing (and so ending) an earlier waiter under it;
  // nothing once the reader has ended.
  std::optional<rt::oneshot::Receiver<ReplyOutcome>> add(const std::string& id,
                                                          rt::TimePoint deadline);
  std::optional<rt::oneshot::Receiver<ReplyOutcome>> add(const std::string& id);
  void remove(const std::string& id);
  // One incoming message: a response goes to its waiter; text that is not UTF-8 or not one
  // response, and replies nobody waits for, are dropped.
  void deliver(std::string_view text);
  // The reader has ended: every waiter ends now, and later requests fail at once.
  void close();
  bool closed() const;
  std::size_t size() const;

  // Ends the waiters due at `now`; when the timer should look again (the deadline of the
  // oldest waiter still waiting), nullopt for never.
  std::optional<rt::TimePoint> expire_due(rt::TimePoint now);

 private:
  // Drops the oldest deadlines whose waiter has gone (answered, replaced or removed), so that
  // the timer wakes for a waiter still waiting and the list stays about as long as the
  // waiters. With mu_ held.
  void drop_deadlines_of_gone_waiters();

  struct Waiter {
    rt::oneshot::Sender<ReplyOutcome> tx;
    rt::TimePoint deadline;
  };
  mutable std::mutex mu_;
  std::map<std::string, Waiter, std::less<>> waiting_;
  // Deadlines in the order given (so earliest first, as every request gets the same time);
  // entries of waiters already gone are dropped once they are the oldest.
  std::deque<std::pair<rt::TimePoint, std::string>> deadlines_;
  bool timer_running_ = false;
  bool closed_ = false;
};

// One connection's writing side. write() sends one message whole; the callers below hold
// `write_lock` around it, so messages never interleave.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  // Adds the framing of one message (a line's end, say) to its text.
  virtual void frame(std::string& text) const { (void)text; }
  // Writes framed bytes, all of them.
  virtual rt::Task<Result<void, VeskError>> write(std::string framed) = 0;
  // Writes what of `framed` fits now without waiting: the count (0 for a writer that cannot).
  virtual Result<std::size_t, VeskError> write_now(std::string_view framed) {
    (void)framed;
    return std::size_t{0};
  }

  rt::AsyncMutex write_lock;
  // Set when a write was cut short: the peer may hold half a message, so nothing more is sent.
  std::atomic<bool> broken{false};
};

// Registers, writes and waits for the reply, all within kReplyTimeoutMs. A write that fits at
// once under a free lock runs no timer.
rt::Task<Result<VeskResponse, VeskError>> request_over(std::shared_ptr<MessageWriter> writer,
                                                       std::shared_ptr<PendingReplies> pending,
                                                       VeskRequest request);
// Writes within kReplyTimeoutMs.
rt::Task<Result<void, VeskError>> notify_over(std::shared_ptr<MessageWriter> writer,
                                              VeskNotification notification);

}  // namespace ovrin::vesk::detail
